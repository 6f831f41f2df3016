// UNION, INTERSECT and EXCEPT with and without ALL through execute_compound,
// with trees from the front end.
#include <gtest/gtest.h>

#include <atomic>

#include "row_set_test_util.h"

namespace orvanta::sql::select::test {
namespace {

// Each call builds a fresh map and returns it by value, so a test can add its own table to its
// copy without touching the others. The rows are picked so that each rule leaves a visible mark:
// repeated values for counting copies, spellings that differ only in case for collations, and
// unsorted pairs with k = 1 twice so that a second sort key matters.
Tables set_operation_tables() {
  Tables t;
  // Three copies here against two in xs2 make the counts tell the operators apart: INTERSECT ALL
  // keeps min(3, 2) = 2, EXCEPT ALL leaves 3 - 2 = 1, and the reversed EXCEPT ALL leaves none.
  t["xs3"] = relation({"v"}, {{T("x")}, {T("x")}, {T("x")}});
  t["xs2"] = relation({"v"}, {{T("x")}, {T("x")}});
  t["nums"] = relation({"n"}, {{I(1)}, {I(2)}, {I(2)}, {I(3)}});
  t["five"] = relation({"n"}, {{I(5)}});
  // It has two columns but no rows, so its width can only be learned from the column list.
  t["empty2"] = relation({"a", "b"}, {});
  // name is declared NOCASE in t_nocase, BINARY in t_binary.
  t["t_nocase"] = relation({"name"}, {{T("A")}}, {Collation::NoCase});
  t["t_binary"] = relation({"name"}, {{T("A")}}, {Collation::Binary});
  t["u"] = relation({"name"}, {{T("a")}}, {Collation::NoCase});
  t["pairs"] = relation({"k", "s"}, {{I(2), T("b")}, {I(1), T("a")}, {I(3), T("c")}, {I(1), T("z")}});
  return t;
}

// Expected strings join rows with "; " and columns with "|". In the first case the chain groups to
// the left: UNION folds 1 and 1 into one row, then UNION ALL appends another, giving "1; 1";
// grouping to the right would end in UNION and give a single 1. NULL matches NULL, NaN matches
// negated NaN, and one month matches 30 days, with the left operand's form kept.
TEST(SetOperation, operators_follow_their_multiset_rules) {
  const Tables t = set_operation_tables();
  const struct {
    const char* sql;
    const char* rows;
  } cases[] = {
      {"SELECT 1 UNION SELECT 1 UNION ALL SELECT 1", "1; 1"},
      {"SELECT v FROM xs3 INTERSECT ALL SELECT v FROM xs2", "x; x"},
      {"SELECT v FROM xs3 EXCEPT ALL SELECT v FROM xs2", "x"},
      {"SELECT v FROM xs3 INTERSECT SELECT v FROM xs2", "x"},
      {"SELECT v FROM xs3 EXCEPT SELECT v FROM xs2", ""},
      {"SELECT v FROM xs2 EXCEPT ALL SELECT v FROM xs3", ""},
      {"SELECT v FROM xs3 UNION ALL SELECT v FROM xs2", "x; x; x; x; x"},
      // Duplicates on the left are removed by EXCEPT too.
      {"SELECT n FROM nums EXCEPT SELECT n FROM five", "1; 2; 3"},
      {"SELECT n FROM nums INTERSECT ALL SELECT n FROM nums", "1; 2; 2; 3"},
      // Left order, then right order; the first occurrence wins.
      {"SELECT n FROM nums UNION SELECT n FROM five UNION SELECT 0", "1; 2; 3; 5; 0"},
      {"SELECT NULL UNION SELECT NULL", "NULL"},
      {"SELECT 1, NULL UNION SELECT 1, NULL", "1|NULL"},
      {"SELECT CAST('NaN' AS REAL) UNION SELECT -CAST('NaN' AS REAL)", "NaN"},
      {"SELECT 0.0 UNION SELECT -0.0", "0.0"},
      {"SELECT INTERVAL '1 month' UNION SELECT INTERVAL '30 days'", "1 mon"},
      {"SELECT INTERVAL '30 days' UNION SELECT INTERVAL '1 month'", "30 days"},
  };
  for (const auto& c : cases) EXPECT_EQ(rows_of(c.sql, t), c.rows) << c.sql;
}

// Equality crosses the numeric types, so 1 and 1.0 fold into one row. The type tag is checked in
// both operand orders because it shows which side's value survived.
TEST(SetOperation, integer_and_real_match_and_the_left_row_is_kept) {
  auto r = run_sql("SELECT 1 UNION SELECT 1.0");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->rows.size(), 1U);
  EXPECT_TRUE(r->rows[0][0].is(TypeTag::Integer));
  EXPECT_EQ(r->rows[0][0].as_integer(), 1);

  r = run_sql("SELECT 1.0 UNION SELECT 1");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->rows.size(), 1U);
  EXPECT_TRUE(r->rows[0][0].is(TypeTag::Real));
}

TEST(SetOperation, column_counts_must_match_even_without_rows) {
  const Tables t = set_operation_tables();
  EXPECT_EQ(rows_of("SELECT 1 UNION SELECT 1, 2", t),
            "compound column count mismatch: left has 1, right has 2");
  // The left side yields no rows, so a check that looked at row widths while combining would miss
  // this mismatch.
  EXPECT_EQ(rows_of("SELECT a, b FROM empty2 EXCEPT SELECT 1", t),
            "compound column count mismatch: left has 2, right has 1");
  const auto err = run_sql("SELECT 1 INTERSECT ALL SELECT 1, 2, 3");
  ASSERT_FALSE(err);
  // The typed payload is read as well as the text, since callers can take the two counts from it.
  // The pointer is null for another kind of error, hence the check before it is used.
  const auto* payload = err.error().get_if<SqlError::CompoundColumnCountMismatch>();
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->left, 1U);
  EXPECT_EQ(payload->right, 3U);
}

TEST(SetOperation, left_collation_decides_equality_and_the_first_spelling_survives) {
  const Tables t = set_operation_tables();
  // Both sides are NOCASE here, so swapping the operands changes only which spelling is met first,
  // and that one is returned.
  EXPECT_EQ(rows_of("SELECT name FROM t_nocase UNION SELECT name FROM u", t), "A");
  EXPECT_EQ(rows_of("SELECT name FROM u UNION SELECT name FROM t_nocase", t), "a");
  // The right side's NOCASE plays no part.
  EXPECT_EQ(rows_of("SELECT name FROM t_binary UNION SELECT name FROM u", t), "A; a");
  EXPECT_EQ(rows_of("SELECT name FROM t_nocase INTERSECT SELECT name FROM u", t), "A");
  // Under the left NOCASE, "a" on the right cancels the single "A" on the left: 1 - 1 = 0 copies.
  EXPECT_EQ(rows_of("SELECT name FROM t_nocase EXCEPT ALL SELECT name FROM u", t), "");
  // An explicit COLLATE in the left select list.
  EXPECT_EQ(rows_of("SELECT 'x ' COLLATE RTRIM UNION SELECT 'x'"), "x ");
  // The collation written in the first SELECT folds 'b' into 'B', while 'C' differs under either
  // collation and is added as a new row.
  EXPECT_EQ(rows_of("SELECT 'B' COLLATE NOCASE UNION SELECT 'b' UNION SELECT 'C'"), "B; C");
}

// The clauses act on the combined rows in the order sort, skip, cut. For nums UNION 7 the rows are
// 1, 2, 3, 7, so OFFSET 3 leaves 7 and OFFSET 4 leaves nothing. A negative OFFSET skips nothing,
// whereas a negative LIMIT returns no rows. NULL or REAL bounds are type errors, and a failing
// query is compared by its error text.
TEST(SetOperation, order_by_offset_and_limit_apply_to_the_whole_result) {
  const Tables t = set_operation_tables();
  const struct {
    const char* sql;
    const char* rows;
  } cases[] = {
      {"SELECT k, s FROM pairs UNION SELECT 0, 'q' ORDER BY 1 DESC, 2", "3|c; 2|b; 1|a; 1|z; 0|q"},
      {"SELECT k, s FROM pairs UNION ALL SELECT 9, 'a' ORDER BY s DESC LIMIT 2", "1|z; 3|c"},
      {"SELECT k, s FROM pairs UNION ALL SELECT 9, 'a' ORDER BY k + 1 OFFSET 3", "3|c; 9|a"},
      {"SELECT n FROM nums UNION SELECT 7 ORDER BY n OFFSET 3", "7"},
      {"SELECT n FROM nums UNION SELECT 7 ORDER BY n OFFSET 4", ""},
      {"SELECT n FROM nums UNION SELECT 7 OFFSET 9", ""},
      {"SELECT n FROM nums UNION SELECT 7 OFFSET -5 LIMIT 2", "1; 2"},
      {"SELECT n FROM nums UNION SELECT 7 LIMIT -1", ""},
      {"SELECT n FROM nums UNION SELECT 7 LIMIT 0", ""},
      {"SELECT n FROM nums UNION SELECT 7 LIMIT NULL", "type mismatch: expected INTEGER, got NULL"},
      {"SELECT n FROM nums UNION SELECT 7 OFFSET 1.5", "type mismatch: expected INTEGER, got REAL"},
      {"SELECT k, s FROM pairs UNION SELECT 1, 'a' ORDER BY 3", "invalid value: ORDER BY position 3 out of range"},
      {"SELECT k, s FROM pairs UNION SELECT 1, 'a' ORDER BY nope", "column 'nope' not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(rows_of(c.sql, t), c.rows) << c.sql;
}

TEST(SetOperation, compound_order_by_uses_the_left_output_collation) {
  Tables t = set_operation_tables();
  t["names"] = relation({"name"}, {{T("b")}, {T("A")}, {T("a")}, {T("B")}}, {Collation::NoCase});
  // NOCASE comes from the left column and also places the right side's 'C'. Equal names keep their
  // input order, so A stays before a and b before B; a binary order would give A; B; C; a; b.
  EXPECT_EQ(rows_of("SELECT name FROM names UNION ALL SELECT 'C' ORDER BY name", t), "A; a; b; B; C");
}

// The flag is already set when the operation starts. UNION ALL is among the cases because it needs
// no matching of rows, yet must still notice the flag.
TEST(SetOperation, a_tripped_cancel_flag_ends_the_operation_without_rows) {
  const Tables t = set_operation_tables();
  std::atomic<bool> cancel{true};
  for (const char* sql : {"SELECT n FROM nums UNION SELECT 1", "SELECT n FROM nums UNION ALL SELECT 1",
                          "SELECT n FROM nums EXCEPT ALL SELECT 1"}) {
    auto body = frontend::parse_statement(sql, false);
    ASSERT_TRUE(body);
    // The SQL text serves only to obtain the compound node; the operand rows are made by hand
    // below. The pointer refers into the parsed statement, so body has to outlive the call.
    const auto* compound = body->as<frontend::SelectQuery>()->body.as_compound();
    ASSERT_NE(compound, nullptr);
    // Both operands are moved into execute_compound, so they are built anew for each statement.
    QueryResult left{{"n"}, {{I(1)}, {I(2)}}};
    QueryResult right{{"n"}, {{I(1)}}};
    const auto r = execute_compound(*compound, std::move(left), std::move(right), &cancel, {});
    EXPECT_EQ(render(r), "storage error: the operation was cancelled") << sql;
  }
}

TEST(SetOperation, output_collations_of_a_query_body) {
  const Tables t = set_operation_tables();
  auto statement = frontend::parse_statement(
      "SELECT name, name COLLATE BINARY, 1 FROM t_nocase UNION SELECT name, name, 2 FROM t_binary", false);
  ASSERT_TRUE(statement);
  const auto& body = statement->as<frontend::SelectQuery>()->body;
  // The callback tells the walker which columns a SELECT's FROM offers, with their collations. It
  // dereferences the table name and looks it up with at(), so it suits only SELECTs that read a
  // table in the map.
  const FromColumnsFn describe = [&](const frontend::SelectStmt& s) -> std::optional<std::vector<TableColumn>> {
    const auto& rel = t.at(*s.from);
    return columns_from_names(rel.columns, 0, rel.collations);
  };
  // The left SELECT alone decides: name inherits NOCASE from t_nocase, the explicit COLLATE BINARY
  // overrides it, and the literal 1 has no collation of its own and falls back to Binary.
  EXPECT_EQ(query_output_collations(body, 3, describe),
            (std::vector<Collation>{Collation::NoCase, Collation::Binary, Collation::Binary}));
  // A width other than the select list's, or no description: all Binary.
  EXPECT_EQ(query_output_collations(body, 2, describe), (std::vector<Collation>(2, Collation::Binary)));
  // With no callback the NOCASE of name cannot be found out, so the first entry turns Binary too.
  EXPECT_EQ(query_output_collations(body, 3, nullptr), (std::vector<Collation>(3, Collation::Binary)));
}

}  // namespace
}  // namespace orvanta::sql::select::test
