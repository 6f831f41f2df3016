// Aggregate calls lifted into trailing row positions: which calls are lifted,
// in which order, and that the rewritten expression reads them back.
#include <gtest/gtest.h>

#include "sql/select/pipeline_test_util.h"
#include "sql/rows/column_map.h"
#include "sql/eval/eval_context.h"
#include "sql/select/aggregate/aggregate_hoist.h"

namespace orvanta::sql::select::pipeline_test {
namespace {

// Checks that hoist_aggregate_calls moves aggregate calls out of an expression and leaves
// references to row positions in their place. The helper parses a SELECT, hoists its first output
// expression, then evaluates the rewritten form over a row whose trailing cells stand for the
// aggregate results. A wrong position or order therefore changes the value as well as the list of
// calls.
struct Hoisted {
  std::vector<std::string> calls;  // SQL text of each lifted call
  std::string value;               // the rewritten expression over `row`
};

Hoisted hoist(std::string_view sql, const Row& row) {
  std::vector<TableColumn> scope = columns({"a", "b"});
  scope[1].collation = Collation::NoCase;
  const ColumnMap map(scope);
  frontend::SelectStmt select = parse_select(sql);
  Expr& e = select.columns.at(0).expression()->expr;
  std::vector<Expr> lifted;
  // The expression is rewritten in place through e. Base 2 is the number of scope columns, so the
  // first lifted call reads row position 2.
  const std::size_t n = hoist_aggregate_calls(e, lifted, 2, map);
  Hoisted out;
  EXPECT_EQ(n, lifted.size()) << sql;
  for (const Expr& call : lifted) out.calls.push_back(call.to_sql());
  eval::EvalScope s;
  s.columns = &map;
  s.row = row;
  auto v = eval::eval_expr_in_context(e, eval::EvalEnv{s, nullptr});
  out.value = v ? v->to_display() : v.error().message();
  return out;
}

TEST(AggregateHoist, calls_become_trailing_positions_in_walk_order) {
  // Cells 2 to 4 are the made-up aggregate results. The first query gives 1 + 10 * 2 = 21; in the
  // CASE, COUNT(*) reads 10, which exceeds 5, so MAX(a) at position 3 gives 20.
  const Row row = {I(1), T("x"), I(10), I(20), I(30)};
  Hoisted h = hoist("SELECT a + SUM(b) * 2 FROM t", row);
  EXPECT_EQ(h.calls, (std::vector<std::string>{"SUM(b)"}));
  EXPECT_EQ(h.value, "21");
  h = hoist("SELECT CASE WHEN COUNT(*) > 5 THEN MAX(a) ELSE -MIN(a) END FROM t", row);
  EXPECT_EQ(h.calls, (std::vector<std::string>{"COUNT(*)", "MAX(a)", "MIN(a)"}));
  EXPECT_EQ(h.value, "20");
  h = hoist("SELECT COALESCE(AVG(a), 0) BETWEEN 1 AND 100 FROM t", row);
  EXPECT_EQ(h.calls, (std::vector<std::string>{"AVG(a)"}));
  EXPECT_EQ(h.value, "TRUE");
  // Not aggregates: a scalar call, MIN with two arguments.
  h = hoist("SELECT UPPER(b) || MIN(a, 2) FROM t", row);
  EXPECT_TRUE(h.calls.empty());
}

TEST(AggregateHoist, window_arguments_and_keys_are_searched_subqueries_are_not) {
  // RANK itself stays in the expression, but aggregates inside its partition and order keys are
  // lifted, ahead of the COUNT(*) to its right.
  frontend::SelectStmt select =
      parse_select("SELECT RANK() OVER (PARTITION BY MAX(a) ORDER BY SUM(b) DESC) + COUNT(*) FROM t");
  const auto scope = columns({"a", "b"});
  const ColumnMap map(scope);
  std::vector<Expr> lifted;
  EXPECT_EQ(hoist_aggregate_calls(select.columns.at(0).expression()->expr, lifted, 2, map), 3u);
  ASSERT_EQ(lifted.size(), 3u);
  EXPECT_EQ(lifted[0].to_sql(), "MAX(a)");
  EXPECT_EQ(lifted[1].to_sql(), "SUM(b)");
  EXPECT_EQ(lifted[2].to_sql(), "COUNT(*)");
  // This COUNT(*) belongs to the inner query and must stay there.
  select = parse_select("SELECT (SELECT COUNT(*) FROM u) FROM t");
  lifted.clear();
  EXPECT_EQ(hoist_aggregate_calls(select.columns.at(0).expression()->expr, lifted, 2, map), 0u);
}

TEST(AggregateHoist, the_position_carries_the_call_collation) {
  std::vector<TableColumn> scope = columns({"a", "b"});
  scope[1].collation = Collation::NoCase;
  const ColumnMap map(scope);
  frontend::SelectStmt select = parse_select("SELECT MAX(b COLLATE RTRIM), MIN(a) FROM t");
  std::vector<Expr> lifted;
  Expr& first = select.columns.at(0).expression()->expr;
  Expr& second = select.columns.at(1).expression()->expr;
  hoist_aggregate_calls(first, lifted, 2, map);
  // Both calls pass base 2 and share one list. The position is the base plus the calls already
  // lifted, so MIN(a) gets 3.
  hoist_aggregate_calls(second, lifted, 2, map);
  const auto* r1 = first.as<Expr::InputRef>();
  const auto* r2 = second.as<Expr::InputRef>();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->index, 2u);
  // The COLLATE clause in the argument wins over the NoCase declared on b, so comparisons on the
  // lifted result keep the call's own collation.
  EXPECT_EQ(r1->collation, Collation::Rtrim);
  EXPECT_EQ(r2->index, 3u);
  EXPECT_EQ(r2->collation, Collation::Binary);
}

}  // namespace
}  // namespace orvanta::sql::select::pipeline_test
