// Result projection: the plan each select list takes, the output names, and
// the values each plan produces.
#include <gtest/gtest.h>

#include "pipeline_test_util.h"
#include "sql/rows/column_map.h"
#include "sql/eval/eval_context.h"
#include "sql/select/output_producers.h"
#include "sql/select/result_projection.h"
#include "sql/select/select_context.h"

namespace orvanta::sql::select::pipeline_test {
namespace {

// What one projection shows to a test. On failure rows holds the error message and names stays
// empty.
struct Projected {
  ProjectionPlan plan;
  std::string names;
  std::string rows;
};

Projected project(std::string_view sql, const std::vector<TableColumn>& scope, std::vector<Row> rows,
                  const SelectContext& context = {}) {
  const frontend::SelectStmt select = parse_select(sql);
  // The plan is asked for separately, with the same scope, items and resolver state as the build,
  // so it is known even when the build fails.
  Projected p{choose_projection_plan(scope, select.columns, context.resolver != nullptr), "", ""};
  auto r = build_projection(scope, select.columns, std::move(rows), context);
  if (!r) {
    p.rows = r.error().message();
    return p;
  }
  p.names = render_names(r->columns);
  p.rows = render_rows(r->rows);
  return p;
}

TEST(Projection, plans_names_and_values_per_select_list) {
  const auto scope = columns({"a", "b"});
  // Each row carries one trailing value past the scope (a hoisted value).
  const std::vector<Row> rows = {{I(1), T("x"), I(99)}, {I(2), N(), I(98)}};
  struct Case {
    const char* sql;
    ProjectionPlan plan;
    const char* names;
    const char* rows;
  };
  // Identity needs the scope's columns, all of them and in order; an alias or another letter case
  // does not matter. Bare columns reordered or left out take Slots. A repeated column, a star
  // beside other items, a literal or a computed item takes General. The trailing 99 and 98 must
  // not appear under any of the plans.
  const Case cases[] = {
      {"SELECT * FROM t", ProjectionPlan::Star, "a,b", "1|x; 2|NULL"},
      {"SELECT a, b FROM t", ProjectionPlan::Identity, "a,b", "1|x; 2|NULL"},
      {"SELECT A, B FROM t", ProjectionPlan::Identity, "a,b", "1|x; 2|NULL"},
      {"SELECT a AS z, b FROM t", ProjectionPlan::Identity, "z,b", "1|x; 2|NULL"},
      {"SELECT b, a FROM t", ProjectionPlan::Slots, "b,a", "x|1; NULL|2"},
      {"SELECT b FROM t", ProjectionPlan::Slots, "b", "x; NULL"},
      {"SELECT b AS first, * FROM t", ProjectionPlan::General, "first,a,b", "x|1|x; NULL|2|NULL"},
      {"SELECT a, a FROM t", ProjectionPlan::General, "a,a", "1|1; 2|2"},
      {"SELECT 1, a FROM t", ProjectionPlan::General, "1,a", "1|1; 1|2"},
      {"SELECT a + 1, -a, CAST(a AS TEXT), b || 'y' AS s FROM t", ProjectionPlan::General,
       "a + 1,?,?,s", "2|-1|1|xy; 3|-2|2|NULL"},
      {"SELECT UPPER(b) FROM t", ProjectionPlan::General, "UPPER(b)", "X; NULL"},
  };
  for (const Case& c : cases) {
    // rows is copied into the call because the projection consumes its input, and the next case
    // needs it whole.
    const Projected p = project(c.sql, scope, rows);
    EXPECT_EQ(p.plan, c.plan) << c.sql;
    EXPECT_EQ(p.names, c.names) << c.sql;
    EXPECT_EQ(p.rows, c.rows) << c.sql;
  }
}

TEST(Projection, qualified_scope_names) {
  const auto joined = columns({"x.a", "y.a", "y.b"});
  const std::vector<Row> rows = {{I(1), I(2), I(3)}};
  // An unqualified name matching two columns is never the identity plan, and
  // is ambiguous when resolved.
  Projected p = project("SELECT a, y.a, b FROM t", joined, rows);
  EXPECT_EQ(p.plan, ProjectionPlan::General);
  EXPECT_EQ(p.rows, "column 'a' is ambiguous");
  // With x.a qualified, the three items match the scope in order. The bare b still finds y.b, as
  // no other column ends in b, and keeps its short name in the output.
  p = project("SELECT x.a, y.a, b FROM t", joined, rows);
  EXPECT_EQ(p.plan, ProjectionPlan::Identity);
  EXPECT_EQ(p.names, "x.a,y.a,b");
  EXPECT_EQ(p.rows, "1|2|3");
  p = project("SELECT y.b, x.a FROM t", joined, rows);
  EXPECT_EQ(p.plan, ProjectionPlan::Slots);
  EXPECT_EQ(p.rows, "3|1");
  const auto single = columns({"t.a"});
  p = project("SELECT t.a FROM t", single, {{I(7)}});
  EXPECT_EQ(p.plan, ProjectionPlan::Identity);
  EXPECT_EQ(p.names, "t.a");
  EXPECT_EQ(p.rows, "7");
}

TEST(Projection, input_slots_past_the_scope) {
  const auto scope = columns({"a"});
  frontend::SelectItem hoisted;
  // InputRef 1 points at the second value of the row, past the one-column scope, and the alias
  // supplies its output name.
  hoisted.item = frontend::SelectItem::Expression{Expr::InputRef{1, std::nullopt}, std::string("total")};
  frontend::SelectItem a;
  a.item = frontend::SelectItem::Expression{Expr::Column{"a"}, std::nullopt};
  const std::vector<frontend::SelectItem> items = {hoisted, a};
  EXPECT_EQ(choose_projection_plan(scope, items, false), ProjectionPlan::Slots);
  auto r = build_projection(scope, items, {{I(1), I(10)}, {I(2), I(20)}}, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(render_names(r->columns), "total,a");
  EXPECT_EQ(render_rows(r->rows), "10|1; 20|2");
  // The second row lacks slot 1, and the whole call fails rather than giving NULL there.
  r = build_projection(scope, items, {{I(1), I(10)}, {I(2)}}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "plan error: input slot 1 is outside the projection row");
  // A resolver answers positions past the scope: the slot plan steps aside.
  EXPECT_EQ(choose_projection_plan(scope, items, true), ProjectionPlan::General);
}

TEST(Projection, errors_and_cancellation_end_the_call) {
  const auto scope = columns({"a"});
  // 1 / 1 works for the first row, but the error in the second ends the call and no partial result
  // comes back.
  EXPECT_EQ(project("SELECT 1 / a FROM t", scope, {{I(1)}, {I(0)}}).rows, "division by zero");
  EXPECT_EQ(project("SELECT zz FROM t", scope, {{I(1)}}).rows, "column 'zz' not found");
  CancelFlag tripped{true};
  SelectContext context;
  context.cancel = &tripped;
  // The three lists take Star, Identity and General, so cancellation is seen even on plans that
  // compute no new values.
  for (const char* sql : {"SELECT * FROM t", "SELECT a FROM t", "SELECT a + 1 FROM t"}) {
    EXPECT_EQ(project(sql, scope, {{I(1)}}, context).rows, "storage error: the operation was cancelled") << sql;
  }
}

TEST(GroupOutput, names_of_a_grouped_select_list) {
  const frontend::SelectStmt select = parse_select("SELECT a AS x, SUM(b), COUNT(*), * FROM t");
  // No scope is passed in, so the star stays as "*" instead of being expanded. An alias wins over
  // the expression's text.
  EXPECT_EQ(render_names(grouped_output_names(select.columns)), "x,SUM(b),COUNT(*),*");
}

// Answers every subquery slot with the outer row's first value, or -1 when
// that value is NULL.
class FirstValueResolver final : public eval::SubqueryResolver {
 public:
  Result<std::optional<Value>, SqlError> value_at(std::size_t, const eval::EvalScope& scope) override {
    // An empty row gets a text marker, so it can be told apart from a row of NULLs, which gives
    // -1.
    if (scope.row.empty()) return std::optional<Value>(T("no row"));
    return std::optional<Value>(scope.row[0].is_null() ? I(-1) : scope.row[0]);
  }
};

TEST(GroupOutput, group_scope_reads_output_names_and_hands_slots_the_first_row) {
  const auto output = columns({"x", "total"});
  const auto source = columns({"a", "b"});
  const ColumnMap output_map(output), source_map(source);
  const Row output_row = {I(4), I(30)};
  const std::vector<Row> group = {{I(7), I(1)}, {I(8), I(2)}};
  // The scope keeps pointers to the two maps, so they must outlive it. total is read from
  // output_row through output_map, while the group's rows serve the resolver. The final 2 is the
  // width of a source row.
  GroupScope scope{&output_map, output_row, &source_map, group, 2};
  // total + slot 9: the slot reads the group's first source row.
  const Expr expr = frontend::make_binary(Expr::Column{"total"}, frontend::BinaryOperator::Add,
                                          Expr::InputRef{9, std::nullopt});
  FirstValueResolver resolver;
  SelectContext context;
  context.resolver = &resolver;
  auto v = eval_in_group_scope(expr, scope, context);
  ASSERT_TRUE(v) << v.error().message();
  // 30 from total plus 7 from the first group row.
  EXPECT_EQ(v->to_display(), "37");
  // A group without rows gives the resolver a row of NULLs as wide as the source.
  scope.group_rows = {};
  v = eval_in_group_scope(expr, scope, context);
  ASSERT_TRUE(v) << v.error().message();
  // The resolver turns the leading NULL into -1, so 30 - 1 = 29. An empty row would have brought
  // in the text marker instead.
  EXPECT_EQ(v->to_display(), "29");
  // Source columns are not visible to the expression itself.
  v = eval_in_group_scope(Expr::Column{"a"}, scope, {});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "column 'a' not found");
}

}  // namespace
}  // namespace orvanta::sql::select::pipeline_test
