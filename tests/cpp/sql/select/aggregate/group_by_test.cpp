// Grouping: GROUP BY resolution and its errors, group order, group-wise
// evaluation, HAVING, ORDER BY over groups, OFFSET and LIMIT, and the routes
// of a SELECT over a materialised relation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "sql/select/aggregate/group_by.h"
#include "sql/select/row_set_test_util.h"

namespace orvanta::sql::select::test {
namespace {

// Grouping is exercised here at two levels over one five-row relation. Most tests run a whole
// SELECT text and compare a rendered string, with "|" between columns, "; " between rows, and the
// error message in place of rows when the statement fails. The last two tests build a GroupContext
// by hand and call group_rows, then eval_having, directly. Each group they get is a list of
// pointers into the relation's rows, so the relation must stay alive and unchanged while the
// groups are read.
Tables group_by_tables() {
  Tables t;
  // name is declared NOCASE.
  t["t"] = relation({"g", "v", "name", "s"},
                    {{I(1), I(10), T("b"), T("x")},
                     {I(1), N(), T("A"), T("y")},
                     {I(2), I(30), T("a"), T("x")},
                     {N(), I(5), T("B"), N()},
                     {I(2), I(20), T("Ab"), T("")}},
                    {Collation::Binary, Collation::Binary, Collation::NoCase});
  return t;
}

TEST(GroupBy, groups_results_and_errors) {
  const Tables t = group_by_tables();
  // By g the rows fall into NULL with v 5, 1 with v 10 and NULL, and 2 with v 30 and 20. SUM skips
  // the NULL while COUNT(*) counts its row, hence 1|2|10. For v % 20 both 10 and 30 give 10, so
  // that group counts two. A changed row in group_by_tables shifts many of these results at once.
  const struct {
    const char* sql;
    const char* rows;
  } cases[] = {
      // Ascending key order, the NULL group first.
      {"SELECT g, COUNT(*), SUM(v) FROM t GROUP BY g", "NULL|1|5; 1|2|10; 2|2|50"},
      // A plain column takes the group's first row.
      {"SELECT v, COUNT(*) FROM t GROUP BY g", "5|1; 10|2; 30|2"},
      // NOCASE keys merge; the first row's spelling is shown.
      {"SELECT name, COUNT(*) FROM t GROUP BY name", "A|2; Ab|1; b|2"},
      {"SELECT name COLLATE BINARY, COUNT(*) FROM t GROUP BY name COLLATE BINARY", "A|1; Ab|1; B|1; a|1; b|1"},
      {"SELECT v % 20 AS m, COUNT(*) FROM t GROUP BY v % 20", "NULL|1; 0|1; 5|1; 10|2"},
      {"SELECT COUNT(*), g FROM t GROUP BY 2", "1|NULL; 2|1; 2|2"},
      {"SELECT g, COUNT(*) FROM t GROUP BY 0", "invalid value: GROUP BY position 0 out of range"},
      {"SELECT g, COUNT(*) FROM t GROUP BY 3", "invalid value: GROUP BY position 3 out of range"},
      {"SELECT *, COUNT(*) FROM t GROUP BY 1", "unsupported: GROUP BY position references SELECT *"},
      {"SELECT *, COUNT(*) FROM t GROUP BY g", "unsupported: SELECT * with GROUP BY"},
      {"SELECT *, COUNT(*) FROM t WHERE g = 9 GROUP BY g", ""},
      // A FROM column wins over a select alias; an alias alone groups by its expression.
      {"SELECT v AS g, COUNT(*) FROM t GROUP BY g", "5|1; 10|2; 30|2"},
      {"SELECT v > 10 AS Big, COUNT(*) FROM t GROUP BY big", "NULL|1; FALSE|2; TRUE|2"},
      {"SELECT g, COUNT(*) FROM t GROUP BY nope", "column 'nope' not found"},
      {"SELECT t.g, COUNT(*) FROM t GROUP BY t.g", "NULL|1; 1|2; 2|2"},
      {"SELECT x.g, SUM(x.v) FROM t x GROUP BY x.g HAVING SUM(x.v) > 5", "1|10; 2|50"},
      // Without GROUP BY: one group, also over no rows.
      {"SELECT COUNT(*), SUM(v), g FROM t WHERE g = 9", "0|NULL|NULL"},
      {"SELECT COUNT(*) FROM t WHERE g = 9 HAVING COUNT(*) > 0", ""},
      {"SELECT COUNT(*) FROM t HAVING COUNT(*) > 4", "5"},
      {"SELECT g, COUNT(*) FROM t WHERE g = 9 GROUP BY g", ""},
      // HAVING through an alias, through an aggregate, with the truth rule.
      {"SELECT g, COUNT(*) AS cnt FROM t GROUP BY g HAVING cnt > 1", "1|2; 2|2"},
      {"SELECT g FROM t GROUP BY g HAVING SUM(v) > 20", "2"},
      {"SELECT g FROM t GROUP BY g HAVING MIN(s)", "1; 2"},
      {"SELECT g FROM t GROUP BY g HAVING g - 1", "2"},
      {"SELECT g FROM t GROUP BY g HAVING nope > 1", "column 'nope' not found"},
      // ORDER BY an aggregate that is not selected, an alias, a position.
      {"SELECT g FROM t GROUP BY g ORDER BY SUM(v) DESC", "2; 1; NULL"},
      {"SELECT g, COUNT(*) AS c FROM t GROUP BY g ORDER BY c, g DESC", "NULL|1; 2|2; 1|2"},
      {"SELECT g, MAX(v) FROM t GROUP BY g ORDER BY 2 DESC NULLS LAST", "2|30; 1|10; NULL|5"},
      {"SELECT g FROM t GROUP BY g ORDER BY 2", "invalid value: ORDER BY position 2 out of range"},
      {"SELECT name, COUNT(*) FROM t GROUP BY name ORDER BY name DESC", "b|2; Ab|1; A|2"},
      // DISTINCT over group rows, then OFFSET and LIMIT.
      {"SELECT DISTINCT COUNT(*) FROM t GROUP BY g", "1; 2"},
      {"SELECT DISTINCT COUNT(*) AS c FROM t GROUP BY g ORDER BY c DESC", "2; 1"},
      {"SELECT g FROM t GROUP BY g OFFSET 5", ""},
      {"SELECT g FROM t GROUP BY g LIMIT -1", ""},
      {"SELECT g FROM t GROUP BY g OFFSET -3", "NULL; 1; 2"},
      {"SELECT g FROM t GROUP BY g OFFSET 1 LIMIT 1", "1"},
      {"SELECT g FROM t GROUP BY g LIMIT NULL", "type mismatch: expected INTEGER, got NULL"},
      // WHERE over the relation: NULL and 0 reject, other values (TEXT too) accept.
      {"SELECT COUNT(*) FROM t WHERE g", "4"},
      {"SELECT COUNT(*) FROM t WHERE g - 1", "2"},
      {"SELECT COUNT(*) FROM t WHERE s", "4"},
  };
  // One comparison covers both outcomes, because rows_of gives either the rendered rows or the
  // error message. The SQL text is streamed so that a failure names its case.
  for (const auto& c : cases) EXPECT_EQ(rows_of(c.sql, t), c.rows) << c.sql;
}

TEST(GroupBy, every_nan_key_falls_into_one_group_of_its_own) {
  Tables t;
  const Value nan = R(std::nan(""));
  // Rows one, three and five are NaN, one of them negated, and must share a group although NaN is
  // not equal to itself under IEEE comparison. REAL 1.0 and INTEGER 1 are one key, so the group
  // sizes are 3 and 2.
  t["n"] = relation({"x"}, {{nan}, {R(1.0)}, {R(-std::nan(""))}, {I(1)}, {nan}});
  const auto r = run_sql("SELECT COUNT(*) FROM n GROUP BY x", t);
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::int64_t> counts;
  for (const Row& row : r->rows) counts.push_back(row[0].as_integer());
  // Sorting the counts keeps the test independent of where the NaN group stands among the others.
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<std::int64_t>{2, 3}));
}

TEST(GroupBy, output_columns_are_named_by_alias_else_expression_text) {
  const auto r = run_sql("SELECT g AS x, SUM(v), COUNT(*) FROM t GROUP BY g", group_by_tables());
  ASSERT_TRUE(r) << r.error().message();
  // Only g carries an alias; the two aggregates take their names from the expression text.
  EXPECT_EQ(r->columns, (std::vector<std::string>{"x", "SUM(v)", "COUNT(*)"}));
}

TEST(GroupBy, the_route_over_a_relation_depends_on_aggregates_and_windows) {
  const Tables t = group_by_tables();
  // Non-aggregate queries, and aggregate queries with a window call in the
  // select list, run through the post-scan pipeline.
  EXPECT_EQ(rows_of("SELECT g, v FROM t WHERE v > 10 ORDER BY v DESC", t), "2|30; 2|20");
  // The window runs over the finished groups, not over the source rows. Numbering by g DESC gives
  // 2 the number 1, 1 the number 2 and NULL the number 3, while the output stays in ascending
  // group order.
  EXPECT_EQ(rows_of("SELECT g, COUNT(*), ROW_NUMBER() OVER (ORDER BY g DESC) FROM t GROUP BY g", t),
            "NULL|1|3; 1|2|2; 2|2|1");
  // The subquery is refused with an error, even one as simple as a constant.
  EXPECT_EQ(rows_of("SELECT g FROM t WHERE g IN (SELECT 1)", t),
            "unsupported: subqueries in a SELECT over a materialised relation");
}

TEST(GroupBy, a_tripped_cancel_flag_stops_grouping) {
  // The flag is already set before the statement starts, so the result must be the cancel error
  // and not a partial set of groups.
  std::atomic<bool> cancel{true};
  EXPECT_EQ(render(run_sql("SELECT g, COUNT(*) FROM t GROUP BY g", group_by_tables(), &cancel)),
            "storage error: the operation was cancelled");
  // The same must hold without GROUP BY, where a WHERE is applied and the remaining rows form a
  // single group.
  EXPECT_EQ(render(run_sql("SELECT COUNT(*) FROM t WHERE g > 0", group_by_tables(), &cancel)),
            "storage error: the operation was cancelled");
}

TEST(GroupBy, group_rows_keeps_input_order_inside_each_group) {
  const Tables t = group_by_tables();
  const NamedRelation& rel = t.at("t");
  // The declared collations travel with the column names here. Without them name would compare as
  // BINARY, and 'A' and 'a' would not merge.
  const std::vector<TableColumn> columns = columns_from_names(rel.columns, 0, rel.collations);
  const ColumnMap scope(columns);
  const GroupContext context{columns, scope, rel.columns.size(), {}};
  const std::vector<Expr> keys{Expr::Column{"name"}};
  // Groups come back in ascending key order, so under NOCASE index 0 is 'a', 1 is 'ab' and 2 is
  // 'b'.
  const auto groups = group_rows(rel.rows, keys, context);
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 3U);
  EXPECT_EQ((*groups)[0].size(), 2U);  // 'A' and 'a'
  std::vector<std::string> b_group;
  // Index 2 of a row is name. The 'b' row stands before the 'B' row in the relation, and the group
  // must keep that order, since a plain column shows the value of the group's first row.
  for (const Row* r : (*groups)[2]) b_group.push_back(std::string((*r)[2].as_text()));
  EXPECT_EQ(b_group, (std::vector<std::string>{"b", "B"}));
}

TEST(GroupBy, having_entry_falls_back_to_the_output_row_for_select_aliases) {
  const Tables t = group_by_tables();
  const NamedRelation& rel = t.at("t");
  const std::vector<TableColumn> columns = columns_from_names(rel.columns, 0, rel.collations);
  const ColumnMap scope(columns);
  const GroupContext context{columns, scope, rel.columns.size(), {}};
  auto statement = frontend::parse_statement(
      "SELECT g, COUNT(*) AS cnt, SUM(v) AS total FROM t GROUP BY g HAVING cnt > 1 AND total > 20", false);
  ASSERT_TRUE(statement);
  // This reference points into the parsed statement, which must therefore outlive every use of
  // select below.
  const frontend::SelectStmt& select = *statement->as<frontend::SelectQuery>()->body.as_select();
  const auto groups = group_rows(rel.rows, select.group_by, context);
  ASSERT_TRUE(groups);
  std::vector<bool> kept;
  for (const Group& g : *groups) {
    // The select list is passed along because cnt and total are not FROM columns; they can only be
    // resolved as aliases, with their aggregates evaluated over the group g.
    const auto held = eval_having(*select.having, select.columns, g, context);
    ASSERT_TRUE(held) << held.error().message();
    kept.push_back(*held);
  }
  // In group order, NULL has cnt 1 and total 5, group 1 has 2 and 10, and group 2 has 2 and 50.
  // Only the last passes both cnt > 1 and total > 20.
  EXPECT_EQ(kept, (std::vector<bool>{false, false, true}));
  // This name is neither a FROM column nor an alias, so the fallback must end in the usual column
  // error.
  const Expr unknown = Expr::Column{"nope"};
  EXPECT_EQ(eval_having(unknown, select.columns, (*groups)[0], context).error().message(),
            "column 'nope' not found");
}

}  // namespace
}  // namespace orvanta::sql::select::test
