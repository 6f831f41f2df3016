// explain_statement over a catalog built in memory: view flattening, the
// lines of statements the session cannot run yet (views, ALTER TABLE), a
// fused shape, and the row-count callback's answers and errors.
#include <gtest/gtest.h>

#include "plan_test_support.h"
#include "sql/catalog/catalog.h"
#include "sql/plan/explain_statement.h"

namespace orvanta::sql::plan::test {
namespace {

using Lines = std::vector<std::string>;

// Runs EXPLAIN planning against a catalog held in memory and compares the text lines it yields.
// The fixture registers one table and several views, and a callback supplies row counts in place
// of storage. The explain helper parses a statement, plans it and returns either the plan lines or
// a single error message, so successes and failures share one form of comparison. A flag on the
// fixture makes the callback fail, which shows which plans depend on it.
class ExplainStatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    catalog.put_table(make_table("t", {{"a", TypeTag::Integer}, {"x", TypeTag::Integer}, {"y", TypeTag::Text}},
                                 {0}));
    catalog.insert_view(catalog::ViewDef{"v", "SELECT * FROM t WHERE x > 0", {}});
    catalog.insert_view(catalog::ViewDef{"vv", "SELECT * FROM v", {}});
    catalog.insert_view(catalog::ViewDef{"grouped", "SELECT x, COUNT(*) FROM t GROUP BY x", {}});
    // Its own column names p, q and r keep this view from merging, although its query is as plain
    // as that of v.
    catalog.insert_view(catalog::ViewDef{"named", "SELECT * FROM t", {"p", "q", "r"}});
    // The text does not parse, yet the view can be registered and explained: the plan shows only a
    // scan of the view.
    catalog.insert_view(catalog::ViewDef{"broken", "SELECT FROM WHERE", {}});
  }

  Lines explain(std::string_view sql) {
    auto stmt = frontend::parse_statement(sql, true);
    if (!stmt) return {stmt.error().message()};
    // The callback reads fail_counts when it is called, so a test may set the flag at any point
    // before explain. No value means the row count is unknown, which is not an error.
    const ExplainContext context{catalog, [this](std::string_view tree)
                                              -> Result<std::optional<std::uint64_t>, SqlError> {
                                   if (fail_counts) return std::unexpected(SqlError(StorageError::Interrupted{}));
                                   if (tree == "t") return std::uint64_t{7};
                                   return std::nullopt;
                                 },
                                 true, nullptr};
    auto plan = explain_statement(context, *stmt);
    if (!plan) return {plan.error().message()};
    EXPECT_EQ(plan->columns, std::vector<std::string>{"plan"});
    Lines lines;
    for (const Row& row : plan->rows) lines.emplace_back(row.at(0).as_text());
    return lines;
  }

  catalog::Catalog catalog;
  bool fail_counts = false;
};

TEST_F(ExplainStatementTest, Lines) {
  struct Case {
    const char* sql;
    Lines plan;
  };
  // Names are folded to lower case, so V finds v and Nv prints as nv. A view in a join is not
  // merged, even one that merges when it stands alone. INTERSECT binds tighter than EXCEPT ALL, so
  // it becomes the left child, and each level of a set operation indents by two spaces. A missing
  // table yields its error as the only line.
  const Case cases[] = {
      // A simple view merges into the outer statement under the view's name.
      {"SELECT * FROM v WHERE y = 'a'", {"SCAN TABLE t AS v rows=7", "FILTER"}},
      {"SELECT * FROM V AS w WHERE a = 3", {"SEARCH TABLE t AS w USING PRIMARY KEY (a = 3) of 7 rows"}},
      {"SELECT * FROM vv LIMIT 2", {"SCAN VIEW vv", "LIMIT"}},  // only a view over a table merges
      {"SELECT * FROM grouped ORDER BY x LIMIT 1", {"SCAN VIEW grouped", "SORT", "LIMIT"}},
      {"SELECT * FROM named", {"SCAN VIEW named"}},
      {"SELECT * FROM broken", {"SCAN VIEW broken"}},  // its parse error is not the plan's
      {"SELECT COUNT(*) FROM t LIMIT 1", {"COUNT(*) FROM CATALOG over SCAN TABLE t rows=7", "LIMIT"}},
      {"SELECT * FROM t JOIN v ON v.a = t.a", {"SCAN TABLE t rows=7", "SCAN VIEW v", "NESTED LOOP"}},
      {"SELECT * FROM t AS p CROSS JOIN t AS q", {"SCAN TABLE t AS p rows=7", "SCAN TABLE t AS q rows=7", "CROSS JOIN"}},
      {"SELECT * FROM t WHERE EXISTS (SELECT 1) INTERSECT SELECT * FROM t EXCEPT ALL SELECT 1, 2, 'c'",
       {"EXCEPT ALL", "  INTERSECT", "    SCAN TABLE t rows=7", "    FILTER", "    SUBQUERY", "    SCAN TABLE t rows=7",
        "  CONSTANT ROW"}},
      {"CREATE VIEW Nv AS SELECT 1", {"CREATE VIEW nv"}},
      {"DROP VIEW Nv", {"DROP VIEW nv"}},
      {"ALTER TABLE t ADD COLUMN z INT", {"ALTER TABLE t ADD COLUMN z"}},
      {"ALTER TABLE t RENAME COLUMN x TO w", {"ALTER TABLE t RENAME COLUMN x TO w"}},
      {"ALTER TABLE t RENAME TO s", {"ALTER TABLE t RENAME TO s"}},
      {"ALTER TABLE t DISABLE TRIGGER ALL", {"ALTER TABLE t DISABLE TRIGGER ALL"}},
      {"SELECT * FROM gone", {"table 'gone' not found"}},
  };
  // The SQL text is added to a mismatch because all cases share this one line.
  for (const Case& c : cases) EXPECT_EQ(explain(c.sql), c.plan) << c.sql;
}

TEST_F(ExplainStatementTest, RowCountErrorsEndThePlan) {
  fail_counts = true;
  // All three need the count of t: directly, through the merged view v, and for a delete by key.
  // The error replaces the whole plan, and no partial lines are returned.
  for (const char* sql : {"SELECT * FROM t", "SELECT * FROM v", "DELETE FROM t WHERE a = 1"}) {
    EXPECT_EQ(explain(sql), Lines{"storage error: the operation was cancelled"}) << sql;
  }
  // The flag is still set, but a SELECT without a table asks for no count, so its plan succeeds.
  EXPECT_EQ(explain("SELECT 1"), Lines{"CONSTANT ROW"});
}

}  // namespace
}  // namespace orvanta::sql::plan::test
