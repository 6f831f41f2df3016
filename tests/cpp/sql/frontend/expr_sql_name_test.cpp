// Expr::to_sql: the output-column names of expressions without alias.
#include <gtest/gtest.h>

#include "lowering_test_util.h"

namespace orvanta::sql::frontend {
namespace {

// Each row is parsed and lowered before to_sql runs, so the expected name shows the lowered tree
// and not the spelling typed: calls come out in upper case, T.x in lower case, != as <>, and text
// literals without quotes. A node with no rendering of its own gives a single ?, also when nested,
// as in a + ?.
TEST(ExprSqlName, NamesFollowTheRenderingRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"a + b * 2", "a + b * 2"},
      {"(a + b) * 2", "a + b * 2"},  // grouping is not shown
      {"T.x", "t.x"},
      {"'abc'", "abc"},
      {"NULL", "NULL"},
      {"1.5", "1.5"},
      {"COUNT(*)", "COUNT(*)"},
      {"count(*) FILTER (WHERE x > 0)", "COUNT(*) FILTER (WHERE x > 0)"},
      {"COUNT(DISTINCT x)", "COUNT(DISTINCT x)"},
      {"SUM(x) FILTER (WHERE x > 0)", "SUM(x) FILTER (WHERE x > 0)"},
      {"upper(name)", "UPPER(name)"},
      {"coalesce_like(a, 'b', 3)", "COALESCE_LIKE(a, b, 3)"},
      {"ROW_NUMBER() OVER (ORDER BY x)", "ROW_NUMBER()"},
      {"lag(x, 1) OVER ()", "LAG(x, 1)"},
      {"x IS NULL", "?"},
      {"CASE WHEN a THEN 1 END", "?"},
      {"CAST(x AS TEXT)", "?"},
      {"-x", "?"},
      {"$1", "?"},
      {"NULLIF(a, b)", "?"},  // names like the CASE it stands for
      {"a + (x IS NULL)", "a + ?"},
      {"a <-> b", "a <-> b"},
      {"a <#> b", "a <#> b"},
      {"a @@_tz b", "a @@_tz b"},
      {"a != b", "a <> b"},
      {"a AND b", "a AND b"},
  };
  for (const auto& [sql, want] : cases) {
    auto e = test::lower_text(sql);
    ASSERT_TRUE(e) << sql << ": " << e.error().message();
    EXPECT_EQ(e->to_sql(), want) << sql;
  }
}

TEST(ExprSqlName, NodesOnlyLaterPassesMakeRenderAsQuestionMarks) {
  EXPECT_EQ(Expr(Expr::CountStar{}).to_sql(), "COUNT(*)");
  // Lowering turns COUNT(*) into CountStar, but with a FILTER it keeps a Function named COUNT
  // without arguments; both nodes have to give the same name.
  EXPECT_EQ(Expr(Expr::Function{"COUNT", {}, false, {}}).to_sql(), "COUNT(*)");
  EXPECT_EQ(Expr(Expr::Function{"count", {}, false, {}}).to_sql(), "count()");  // byte-wise "COUNT" only
  // DISTINCT and its space are written before the arguments, even when there are none.
  EXPECT_EQ(Expr(Expr::Function{"F", {}, true, {}}).to_sql(), "F(DISTINCT )");
  EXPECT_EQ(Expr(Expr::BoundColumn{Value::integer(1), Collation::Binary}).to_sql(), "?");
  EXPECT_EQ(Expr(Expr::InputRef{0, std::nullopt}).to_sql(), "?");
  EXPECT_EQ(Expr(Expr::QualifiedColumn{"u", "x"}).to_sql(), "u.x");
}

}  // namespace
}  // namespace orvanta::sql::frontend
