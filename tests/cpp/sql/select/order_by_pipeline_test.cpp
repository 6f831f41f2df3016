// ORDER BY, LIMIT and OFFSET through the post-scan pipeline, from SELECT texts.
#include <gtest/gtest.h>

#include "pipeline_test_util.h"

namespace orvanta::sql::select::pipeline_test {
namespace {

// t(a, b) holding (3, NULL), (1, 5), (2, 7).
struct SmallTable : ::testing::Test {
  // Both columns are described by name only here; row values are matched to them by position.
  std::vector<TableColumn> scope = columns({"a", "b"});
  // The values of a arrive as 3, 1, 2, sorted in neither direction, so a missing sort on a shows.
  // Those of b already stand in ascending order with NULL first, so for b only the DESC and NULLS
  // LAST cases prove that sorting took place.
  std::vector<Row> rows() const { return {{I(3), N()}, {I(1), I(5)}, {I(2), I(7)}}; }
  // The result is one string, either the rendered rows or the error message, so each test can
  // compare both outcomes in the same way.
  std::string run(std::string_view sql) const { return run_pipeline(sql, scope, rows()); }
};

TEST_F(SmallTable, null_placement_follows_direction_unless_named) {
  // NULL ranks below every value, which puts it first under ASC and last under DESC; NULLS FIRST
  // or NULLS LAST overrides that whatever the direction. For b IS NULL the key is FALSE for a = 1
  // and 2 and TRUE for a = 3, so 3 comes last and a DESC puts 2 before 1.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"SELECT a FROM t ORDER BY b", "3; 1; 2"},
      {"SELECT a FROM t ORDER BY b ASC", "3; 1; 2"},
      {"SELECT a FROM t ORDER BY b DESC", "2; 1; 3"},
      {"SELECT a FROM t ORDER BY b NULLS LAST", "1; 2; 3"},
      {"SELECT a FROM t ORDER BY b DESC NULLS FIRST", "3; 2; 1"},
      {"SELECT a FROM t ORDER BY b ASC NULLS FIRST", "3; 1; 2"},
      {"SELECT a FROM t ORDER BY b DESC NULLS LAST", "2; 1; 3"},
      // The same through an output position and an alias (output mode).
      {"SELECT a, b FROM t ORDER BY 2", "3|NULL; 1|5; 2|7"},
      {"SELECT a, b FROM t ORDER BY 2 DESC", "2|7; 1|5; 3|NULL"},
      {"SELECT a, b AS x FROM t ORDER BY x NULLS LAST", "1|5; 2|7; 3|NULL"},
      {"SELECT a, b AS x FROM t ORDER BY x DESC NULLS FIRST", "3|NULL; 2|7; 1|5"},
      // An expression key and a second key breaking ties.
      {"SELECT a FROM t ORDER BY b IS NULL, a DESC", "2; 1; 3"},
      {"SELECT a FROM t ORDER BY -a", "3; 2; 1"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(run(sql), expected) << sql;
}

TEST_F(SmallTable, order_by_position_beyond_output_fails) {
  EXPECT_EQ(run("SELECT a, b FROM t ORDER BY 3"), "invalid value: ORDER BY position 3 out of range");
  // The star counts as the columns it expands to, here two, so position 2 is valid and 3 is not.
  EXPECT_EQ(run("SELECT * FROM t ORDER BY 3"), "invalid value: ORDER BY position 3 out of range");
  EXPECT_EQ(run("SELECT * FROM t ORDER BY 2"), "3|NULL; 1|5; 2|7");
  // The position is checked before LIMIT 0 can end the query early, so a bad position is reported
  // even when no row is wanted.
  EXPECT_EQ(run("SELECT a FROM t ORDER BY 2 LIMIT 0"), "invalid value: ORDER BY position 2 out of range");
  // Checked before WHERE, so also when no row survives it.
  EXPECT_EQ(run_pipeline("SELECT a, b FROM t WHERE FALSE ORDER BY 3", scope, {}),
            "invalid value: ORDER BY position 3 out of range");
}

TEST_F(SmallTable, order_by_name_errors_come_back_unchanged) {
  EXPECT_EQ(run("SELECT a FROM t ORDER BY zz"), "column 'zz' not found");
  // 1 / 0 is an expression and not a position, so it is evaluated as a key and its own error comes
  // back.
  EXPECT_EQ(run("SELECT a FROM t ORDER BY 1 / 0"), "division by zero");
}

TEST_F(SmallTable, limit_and_offset_edge_cases) {
  // A negative LIMIT returns nothing, while a negative OFFSET skips nothing. OFFSET applies first
  // in whichever order the two are written: over 1, 2, 3, LIMIT 1 OFFSET 1 gives 2. The values
  // must be INTEGER, so 1.5, 'x' and NULL are errors and are not converted, but an expression such
  // as 1 + 1 is allowed. Without ORDER BY the cut follows input order, hence 3; 1.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"SELECT a FROM t ORDER BY a LIMIT 0", ""},
      {"SELECT a FROM t ORDER BY a LIMIT -5", ""},
      {"SELECT a FROM t LIMIT -1", ""},
      {"SELECT a FROM t ORDER BY a LIMIT 2", "1; 2"},
      {"SELECT a FROM t ORDER BY a LIMIT 3", "1; 2; 3"},
      {"SELECT a FROM t ORDER BY a LIMIT 100", "1; 2; 3"},
      {"SELECT a FROM t ORDER BY a OFFSET 1", "2; 3"},
      {"SELECT a FROM t ORDER BY a OFFSET -4", "1; 2; 3"},
      {"SELECT a FROM t ORDER BY a LIMIT 1 OFFSET -4", "1"},
      {"SELECT a FROM t ORDER BY a OFFSET 3", ""},
      {"SELECT a FROM t ORDER BY a OFFSET 99 LIMIT 1", ""},
      {"SELECT a FROM t ORDER BY a LIMIT 1 OFFSET 1", "2"},
      {"SELECT a, b FROM t ORDER BY 1 LIMIT 1 OFFSET 2", "3|NULL"},
      {"SELECT a FROM t LIMIT 2 OFFSET 1", "1; 2"},
      {"SELECT a FROM t ORDER BY a LIMIT NULL", "type mismatch: expected INTEGER, got NULL"},
      {"SELECT a FROM t ORDER BY a OFFSET NULL", "type mismatch: expected INTEGER, got NULL"},
      {"SELECT a FROM t LIMIT 'x'", "type mismatch: expected INTEGER, got TEXT"},
      {"SELECT a FROM t LIMIT 1.5", "type mismatch: expected INTEGER, got REAL"},
      {"SELECT a FROM t LIMIT 1 + 1", "3; 1"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(run(sql), expected) << sql;
}

// Keys that name output columns are filled after projection; under LIMIT
// only LIMIT + OFFSET rows are selected, then OFFSET and LIMIT cut.
TEST_F(SmallTable, output_keys_with_limit_and_offset) {
  // In the first case x DESC runs 7, 5, NULL. LIMIT 1 plus OFFSET 1 selects the two rows with 7
  // and 5, and the cut leaves 1|5. The fourth case mixes an output position with the input column
  // a, which is not selected, so both kinds of key must be available in the same sort.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"SELECT a, b AS x FROM t ORDER BY x DESC LIMIT 1 OFFSET 1", "1|5"},
      {"SELECT a * 10 AS x FROM t ORDER BY x LIMIT 2", "10; 20"},
      {"SELECT a * 10 AS x FROM t ORDER BY x DESC OFFSET 2", "10"},
      {"SELECT b FROM t ORDER BY 1 DESC, a LIMIT 2", "7; 5"},
      {"SELECT a AS b FROM t ORDER BY b", "1; 2; 3"},  // the alias, not column b
      {"SELECT b, a FROM t ORDER BY 1 NULLS LAST, 2 LIMIT 5", "5|1; 7|2; NULL|3"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(run(sql), expected) << sql;
}

TEST(PipelineLimit, limit_three_offset_two_over_ten_rows_returns_the_third_to_fifth) {
  const auto scope = columns({"v"});
  std::vector<Row> rows;
  // Ten distinct values in mixed order leave no ties, so each statement below has exactly one
  // right answer.
  for (int v : {7, 3, 9, 1, 10, 5, 2, 8, 4, 6}) rows.push_back({I(v)});
  // The five smallest values, 1 to 5, are needed to fill 3 + 2; the first two are then dropped.
  EXPECT_EQ(run_pipeline("SELECT v FROM t ORDER BY v LIMIT 3 OFFSET 2", scope, rows), "3; 4; 5");
  EXPECT_EQ(run_pipeline("SELECT v AS w FROM t ORDER BY w DESC LIMIT 3 OFFSET 2", scope, rows), "8; 7; 6");
  // A LIMIT equal to the row count must give the same rows in the same order as a full sort
  // without any LIMIT.
  EXPECT_EQ(run_pipeline("SELECT v FROM t ORDER BY v LIMIT 10", scope, rows),
            run_pipeline("SELECT v FROM t ORDER BY v", scope, rows));
}

// LIMIT 0 returns before any key or select-list expression is evaluated.
TEST_F(SmallTable, limit_zero_evaluates_no_key_and_no_item) {
  // Evaluating either the key or the item on a single row would turn this empty result into a
  // division error.
  EXPECT_EQ(run("SELECT a / 0 FROM t ORDER BY a / 0 LIMIT 0"), "");
  // Here only the item divides by zero. In the statement after it just one row would: a sorts to
  // 1, 2, 3, the first two give 10 / -2 = -5 and 10 / -1 = -10, and a = 3 is cut by LIMIT 2 before
  // its item is computed.
  EXPECT_EQ(run("SELECT a / 0 FROM t ORDER BY a LIMIT 0"), "");
  // Projection runs only on the rows returned.
  EXPECT_EQ(run("SELECT 10 / (a - 3) FROM t ORDER BY a LIMIT 2"), "-5; -10");
}

TEST_F(SmallTable, output_names_for_columns_expressions_casts_and_aliases) {
  // The pipeline is called directly because run() shows only rows, and these cases need the column
  // names too.
  auto names = [&](std::string_view sql) {
    const frontend::SelectStmt select = parse_select(sql);
    PipelineInput input;
    input.input_columns = scope;
    input.select = &select;
    // The rows hold exactly the scope's columns, so the row width equals the scope size.
    input.row_width = scope.size();
    auto r = run_select_pipeline(rows(), input);
    return r ? render_names(r->columns) + " = " + render_rows(r->rows) : r.error().message();
  };
  // A cast without an alias is named "?", other expressions keep their text, and a qualified
  // column keeps its qualifier.
  EXPECT_EQ(names("SELECT a, a + 1, CAST(a AS TEXT), b AS x, t.a FROM t ORDER BY a LIMIT 1"),
            "a,a + 1,?,x,t.a = 1|2|1|5|1");
  // The same names when ORDER BY goes through an output column.
  EXPECT_EQ(names("SELECT a, a + 1, CAST(a AS TEXT), b AS x, t.a FROM t ORDER BY x DESC LIMIT 1"),
            "a,a + 1,?,x,t.a = 2|3|2|7|2");
  // Under a star the names come from the input columns.
  EXPECT_EQ(names("SELECT * FROM t WHERE a = 2"), "a,b = 2|7");
  // A string literal is named by its content without quotes, and a quoted alias keeps its
  // capitals.
  EXPECT_EQ(names("SELECT UPPER('q') AS \"Up\", 'lit', 2.5 FROM t LIMIT 1"), "Up,lit,2.5 = Q|lit|2.5");
}

TEST(PipelineWhere, truth_of_the_condition) {
  const auto scope = columns({"a"});
  const std::vector<Row> rows = {{I(1)}, {I(2)}};
  // TEXT and non-zero numbers accept a row, while 0 and NULL reject it. For a - 1 the row with a =
  // 1 gives 0 and drops out, and a = 2 gives 1 and stays.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"SELECT a FROM t WHERE 'abc'", "1; 2"}, {"SELECT a FROM t WHERE 2.5", "1; 2"},
      {"SELECT a FROM t WHERE 0", ""},         {"SELECT a FROM t WHERE NULL", ""},
      {"SELECT a FROM t WHERE a > 1", "2"},    {"SELECT a FROM t WHERE a - 1", "2"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(run_pipeline(sql, scope, rows), expected) << sql;
  // The short form over rows holding exactly the scope applies WHERE too.
  const frontend::SelectStmt select = parse_select("SELECT a * 2 FROM t WHERE a > 1");
  // This overload takes rows, columns and select without a PipelineInput. Only a = 2 passes the
  // WHERE, so the single result is 2 * 2 = 4.
  auto r = run_select_pipeline(rows, scope, select, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(render_rows(r->rows), "4");
}

TEST(PipelineWhere, where_applied_by_the_source_is_not_evaluated_again) {
  const auto scope = columns({"a"});
  // The condition fails with a division error if it is evaluated at all, so a successful result
  // proves that it was skipped.
  const frontend::SelectStmt select = parse_select("SELECT a FROM t WHERE 1 / 0 = 1");
  PipelineInput input;
  input.input_columns = scope;
  input.select = &select;
  input.row_width = 1;
  // With this flag the caller states that the rows have already passed the WHERE; the pipeline
  // then takes them as they are.
  input.where_applied = true;
  auto result = run_select_pipeline(std::vector<Row>{{I(4)}}, input);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(render_rows(result->rows), "4");
}

TEST(PipelineCollation, nocase_column_orders_case_folded_and_keeps_ties) {
  const std::vector<TableColumn> nocase = {column("name", Collation::NoCase)};
  const std::vector<TableColumn> binary = {column("name")};
  // Under NOCASE these form two ties, 'A' with 'a' and 'b' with 'B', and each tie keeps its input
  // order. BINARY has no ties and puts capitals first.
  const std::vector<Row> rows = {{T("b")}, {T("A")}, {T("a")}, {T("B")}};
  EXPECT_EQ(run_pipeline("SELECT name FROM t ORDER BY name", nocase, rows), "A; a; b; B");
  EXPECT_EQ(run_pipeline("SELECT name FROM t ORDER BY name COLLATE NOCASE", binary, rows), "A; a; b; B");
  EXPECT_EQ(run_pipeline("SELECT name FROM t ORDER BY name", binary, rows), "A; B; a; b");
  // DESC reverses the keys but not the ties: 'b' still comes before 'B' and 'A' before 'a'.
  // Reversing an ascending result would get this wrong.
  EXPECT_EQ(run_pipeline("SELECT name FROM t ORDER BY name DESC", nocase, rows), "b; B; A; a");
  // Through an output position the output column's collation holds.
  EXPECT_EQ(run_pipeline("SELECT name FROM t ORDER BY 1", nocase, rows), "A; a; b; B");
  // Under LIMIT the shortcut's top-k keeps the same ties.
  EXPECT_EQ(run_pipeline("SELECT name FROM t ORDER BY name LIMIT 3", nocase, rows), "A; a; b");
  // RTRIM: 'x' and 'x  ' tie and keep their order.
  const std::vector<Row> spaced = {{T("x  ")}, {T("w")}, {T("x")}};
  EXPECT_EQ(run_pipeline("SELECT name FROM t ORDER BY name COLLATE RTRIM", binary, spaced), "w; x  ; x");
}

TEST(PipelineCollation, mixed_types_follow_the_value_order) {
  const auto scope = columns({"v"});
  const std::vector<Row> rows = {{T("10")}, {R(2.5)}, {I(3)}, {N()}, {I(-1)}, {Value::boolean(true)}};
  // The order by type is NULL, BOOLEAN, numbers, then TEXT. INTEGER and REAL are compared by
  // value, giving -1, 2.5, 3, and the text '10' stays behind the numbers because it is not
  // converted.
  EXPECT_EQ(run_pipeline("SELECT v FROM t ORDER BY v", scope, rows), "NULL; TRUE; -1; 2.5; 3; 10");
  const std::vector<TableColumn> nocase = {column("v", Collation::NoCase)};
  // No two values tie, so DESC gives the exact reverse, and the NOCASE collation does not disturb
  // values that are not text.
  EXPECT_EQ(run_pipeline("SELECT v FROM t ORDER BY v DESC", nocase, rows), "10; 3; 2.5; -1; TRUE; NULL");
}

TEST(PipelineRoads, aggregates_windows_and_distinct_each_take_their_road) {
  const auto scope = columns({"a", "b"});
  // The value 0 comes last on purpose: grouping returns 0; 1 in key order, while DISTINCT returns
  // 1; 0 in input order. SUM(b) is 4 for a = 0 and 7 for a = 1. ROW_NUMBER gives the a = 0 row
  // number 1 and the two others 2 and 3, but the rows themselves stay in input order.
  const std::vector<Row> rows = {{I(1), I(2)}, {I(1), I(5)}, {I(0), I(4)}};
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"SELECT COUNT(*) FROM t", "3"},
      {"SELECT a FROM t GROUP BY a", "0; 1"},
      {"SELECT a FROM t GROUP BY a ORDER BY SUM(b)", "0; 1"},
      {"SELECT a, ROW_NUMBER() OVER (ORDER BY a) FROM t", "1|2; 1|3; 0|1"},
      {"SELECT DISTINCT a FROM t", "1; 0"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(run_pipeline(sql, scope, rows), expected) << sql;
}

TEST(PipelineCancel, a_tripped_flag_stops_every_road_with_the_cancel_error) {
  const auto scope = columns({"a"});
  std::vector<Row> rows;
  // The values run downwards from 3000 to 1, so the ascending sort has real reordering to do.
  for (int i = 0; i < 3000; ++i) rows.push_back({I(3000 - i)});
  CancelFlag flag{true};
  SelectContext context;
  // The context holds only a pointer to the flag, so the flag must live as long as the runs below.
  context.cancel = &flag;
  // The four statements cover plain projection, WHERE, a sort on an input column, and a sort on an
  // output alias under LIMIT. Each must report the cancel error and no rows.
  for (const char* sql : {"SELECT a FROM t", "SELECT a FROM t WHERE a > 1", "SELECT a FROM t ORDER BY a",
                          "SELECT a + 1 AS x FROM t ORDER BY x LIMIT 5"}) {
    EXPECT_EQ(run_pipeline(sql, scope, rows, context), "storage error: the operation was cancelled") << sql;
  }
}

}  // namespace
}  // namespace orvanta::sql::select::pipeline_test
