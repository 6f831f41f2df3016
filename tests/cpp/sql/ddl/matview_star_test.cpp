// A materialized view's wildcard written out as the columns it gave.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sql/ddl/matview_star.h"

namespace orvanta::sql::ddl {
namespace {

// The column list names the whole output of the SELECT, so the wildcard gets what the explicit
// items leave over. With a, b, c, the item "a + 1 AS a" before the star takes a and leaves b and
// c; "'*' AS star" after it takes the last place and leaves a and b. Stars inside a WITH query or
// a subquery stay as written, and text that cannot be expanded gives nullopt.
TEST(ExpandSelectStar, TheOneWildcardOfTheOneSelect) {
  const std::vector<std::string> abc = {"a", "b", "c"};
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"SELECT * FROM t", R"(SELECT "a", "b", "c" FROM t)"},
      {"select * from t where x > 1", R"(select "a", "b", "c" from t where x > 1)"},
      {"SELECT q.* FROM t AS q", R"(SELECT q."a", q."b", q."c" FROM t AS q)"},
      {"SELECT a + 1 AS a, * FROM t", R"(SELECT a + 1 AS a, "b", "c" FROM t)"},
      {"SELECT DISTINCT * FROM t", R"(SELECT DISTINCT "a", "b", "c" FROM t)"},
      {"WITH w AS (SELECT * FROM t) SELECT * FROM w", R"(WITH w AS (SELECT * FROM t) SELECT "a", "b", "c" FROM w)"},
      {"SELECT *, '*' AS star FROM (SELECT * FROM t) s", R"(SELECT "a", "b", '*' AS star FROM (SELECT * FROM t) s)"},
      // No wildcard item: a product, a count, a literal.
      {"SELECT a * b, count(*), '*' FROM t", std::nullopt},
      // Widths not known from the text.
      {"SELECT * FROM t UNION SELECT * FROM u", std::nullopt},
      {"SELECT t.*, u.* FROM t, u", std::nullopt},
      {"SELECT DISTINCT ON (a) * FROM t", std::nullopt},
      {"SELECT 'unclosed", std::nullopt},
  };
  for (const auto& [sql, expanded] : cases) EXPECT_EQ(expand_select_star(sql, abc), expanded) << sql;
  // A quote inside a column name is doubled, so x"y becomes "x""y".
  EXPECT_EQ(expand_select_star("SELECT * FROM t", {"x\"y"}), R"(SELECT "x""y" FROM t)");
}

}  // namespace
}  // namespace orvanta::sql::ddl
