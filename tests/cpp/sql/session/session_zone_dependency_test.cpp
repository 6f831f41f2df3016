// Which persisted definitions pin the session time zone, and the refusal
// SET TIME ZONE gives while one exists. The catalogs are built by hand:
// CREATE TABLE itself refuses such definitions in new tables, so only older
// databases can hold them.
#include <gtest/gtest.h>

#include <memory>

#include "sql/catalog/catalog.h"
#include "sql/frontend/parse_sql.h"
#include "sql/frontend/statement.h"
#include "sql/session/session.h"
#include "sql/session/session_checks.h"
#include "session_test_support.h"

namespace orvanta::sql::session {
namespace {

using test::expr_of;

// The flag starts false because the walk reports through its reference argument. expr_of parses
// the text as a SELECT list and keeps only the first column, so pass a single expression.
bool uses_zone(std::string_view text) {
  bool found = false;
  expr_uses_session_timezone(*expr_of(text), found);
  return found;
}

TEST(SessionZoneDependency, WhichExpressionsQualify) {
  struct Case {
    const char* expr;
    bool uses;
  };
  // The _TZ functions count in either letter case and also inside a subquery.
  // JSONB_PATH_QUERY_FIRST counts only when its path is not a literal.
  const Case cases[] = {
      {"JSONB_PATH_QUERY_TZ(j, '$.a')", true},
      {"jsonb_path_exists_tz(j, '$.a')", true},
      {"JSONB_PATH_QUERY_FIRST(j, '$.a')", false},
      {"JSONB_PATH_QUERY_FIRST(j, p)", true},  // the path cannot be inspected
      {"1 + (SELECT JSONB_PATH_QUERY_TZ(j, '$.a'))", true},
      {"j @? '$.a'", false},
      {"TO_TSVECTOR('a b') @@ TO_TSQUERY('a')", false},
      {"LOWER('x')", false},
  };
  for (const Case& c : cases) EXPECT_EQ(uses_zone(c.expr), c.uses) << c.expr;
}

// Builds the schema directly, without running CREATE TABLE. The names "t" and "c" reappear in
// kRefusal, so rename them together.
TableSchema table_with_zone_dependent_column() {
  TableColumn a;
  a.name = "a";
  a.data_type = TypeTag::Integer;
  a.nullable = false;
  TableColumn c;
  c.name = "c";
  c.data_type = TypeTag::Jsonb;
  c.position = 1;
  // The parsed expression and its SQL text are set separately; keep both in step.
  c.generated_expr = expr_of("JSONB_PATH_QUERY_TZ(NULL, '$.a')");
  c.generated_sql = "JSONB_PATH_QUERY_TZ(NULL, '$.a')";
  c.generated_kind = GeneratedKind::Stored;
  auto schema = TableSchema::create("t", {a, c}, {0}, {}, {}, {}, {});
  EXPECT_TRUE(schema) << schema.error().message();
  return std::move(*schema);
}

constexpr const char* kRefusal =
    "unsupported: cannot change the session time zone while generated column \"t.c\" uses "
    "session-dependent JSON path evaluation; rewrite or drop/recreate that definition first";

TEST(SessionZoneDependency, TheFirstDependentDefinitionIsNamed) {
  catalog::Catalog catalog;
  // With no tables there is nothing to name, so the result is empty.
  EXPECT_FALSE(session_zone_dependency(catalog));
  catalog.put_table(table_with_zone_dependent_column());
  const auto refusal = session_zone_dependency(catalog);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->message(), kRefusal);
}

TEST(SessionZoneDependency, SetTimeZoneIsRefusedOnlyWhenTheZoneChanges) {
  auto db = test::memory_db();
  Connection connection = test::connect(db);
  Session& session = connection.session_for_internal_use();
  // Puts the table straight into this session's catalog; no SQL statement creates it.
  session.catalog.put_table(table_with_zone_dependent_column());
  EXPECT_EQ(test::outcome(connection.execute("SET TIME ZONE 'Europe/Paris'")), kRefusal);
  // The dependent column is still there, yet this passes because UTC is already the current zone.
  // It also shows that the refused statement left the zone alone: had Paris been applied, going
  // back to UTC would be a change and be refused.
  EXPECT_EQ(test::outcome(connection.execute("SET TIME ZONE 'UTC'")), "ok");
  EXPECT_EQ(session.time_zone.name, "UTC");
}

}  // namespace
}  // namespace orvanta::sql::session
