// DISTINCT over output rows: the first occurrence survives, in input order,
// under the output columns' collations.
#include <gtest/gtest.h>

#include <atomic>

#include "sql/select/row_set.h"
#include "row_set_test_util.h"

namespace orvanta::sql::select::test {
namespace {

// Duplicate removal is checked from whole statements down to the functions beneath them. The
// relations bin and nc hold the same rows and differ only in the collation of c, so a different
// answer can come only from the collation. Later tests call select_list_collations, distinct_rows
// and distinct_rows_cancellable directly, the last two with sort keys that must stay in step with
// the rows.
Tables distinct_tables() {
  Tables t;
  t["bin"] = relation({"n", "c"}, {{I(1), T("a")}, {I(1), T("A")}, {I(1), T("a")}});
  t["nc"] = relation({"n", "c"}, {{I(1), T("a")}, {I(1), T("A")}, {I(1), T("a")}}, {Collation::Binary, Collation::NoCase});
  t["nulls"] = relation({"x"}, {{N()}, {N()}});
  return t;
}

TEST(Distinct, keeps_the_first_row_of_each_duplicate_set_under_the_column_collation) {
  const Tables t = distinct_tables();
  EXPECT_EQ(rows_of("SELECT DISTINCT n, c FROM bin", t), "1|a; 1|A");
  EXPECT_EQ(rows_of("SELECT DISTINCT n, c FROM nc", t), "1|a");
  EXPECT_EQ(rows_of("SELECT DISTINCT * FROM nc", t), "1|a");
  // An explicit COLLATE wins over the declared collation in both directions: it merges 'a' and 'A'
  // in bin and keeps them apart in nc.
  EXPECT_EQ(rows_of("SELECT DISTINCT n, c COLLATE NOCASE FROM bin", t), "1|a");
  EXPECT_EQ(rows_of("SELECT DISTINCT n, c COLLATE BINARY FROM nc", t), "1|a; 1|A");
  // Two NULLs count as duplicates here, although NULL = NULL is not true in SQL.
  EXPECT_EQ(rows_of("SELECT DISTINCT x FROM nulls", t), "NULL");
}

TEST(Distinct, runs_before_the_sort_and_the_limit) {
  Tables t;
  t["v"] = relation({"x"}, {{I(3)}, {I(1)}, {I(3)}, {I(2)}, {I(1)}, {I(4)}});
  EXPECT_EQ(rows_of("SELECT DISTINCT x FROM v", t), "3; 1; 2; 4");
  EXPECT_EQ(rows_of("SELECT DISTINCT x FROM v ORDER BY x LIMIT 2", t), "1; 2");
  // The distinct values 3, 1, 2, 4 sort to 4, 3, 2, 1; OFFSET 1 drops the 4 and LIMIT 2 keeps 3
  // and 2.
  EXPECT_EQ(rows_of("SELECT DISTINCT x AS y FROM v ORDER BY y DESC OFFSET 1 LIMIT 2", t), "3; 2");
}

TEST(Distinct, select_list_collations_follow_explicit_then_declared_collations) {
  const std::vector<TableColumn> columns = columns_from_names(
      std::vector<std::string>{"a", "b"}, 0, std::vector<Collation>{Collation::NoCase, Collation::Rtrim});
  const ColumnMap map(columns);
  auto statement = frontend::parse_statement("SELECT a, b COLLATE NOCASE, *, a || 'x', 1 FROM t", false);
  ASSERT_TRUE(statement);
  const auto* select = statement->as<frontend::SelectQuery>()->body.as_select();
  // Five items give six entries because * expands to a and b. The concatenation is BINARY although
  // its operand a is NOCASE.
  EXPECT_EQ(select_list_collations(select->columns, map),
            (std::vector<Collation>{Collation::NoCase, Collation::NoCase, Collation::NoCase, Collation::Rtrim,
                                    Collation::Binary, Collation::Binary}));
}

TEST(Distinct, key_vectors_stay_aligned_with_the_kept_rows) {
  std::vector<Row> rows = {{T("b")}, {T("B")}, {T("a")}, {T("b")}};
  std::vector<Row> keys = {{I(0)}, {I(1)}, {I(2)}, {I(3)}};
  RowSet set({Collation::NoCase}, 4);
  std::vector<Row> kept_keys;
  std::uint64_t counter = 0;
  // The rows are reduced in place, and the key of each survivor goes to kept_keys. The counter
  // ends at 4, the rows examined, not the 2 kept.
  distinct_rows(rows, set, &keys, &kept_keys, counter);
  EXPECT_EQ(render(QueryResult{{}, rows}), "b; a");
  EXPECT_EQ(render(QueryResult{{}, kept_keys}), "0; 2");
  EXPECT_EQ(counter, 4U);

  std::vector<Row> rows2 = {{T("b")}, {T("B")}, {T("a")}, {T("b")}};
  std::vector<Row> keys2 = {{I(0)}, {I(1)}, {I(2)}, {I(3)}};
  const std::vector<Collation> binary = {Collation::Binary};
  // This form reduces keys2 itself. Under BINARY only the second 'b' is a duplicate, so key 3
  // goes.
  ASSERT_TRUE(distinct_rows_cancellable(rows2, &keys2, binary, nullptr));
  EXPECT_EQ(render(QueryResult{{}, rows2}), "b; B; a");
  EXPECT_EQ(render(QueryResult{{}, keys2}), "0; 1; 2");

  std::atomic<bool> cancel{true};
  const auto cancelled = distinct_rows_cancellable(rows2, &keys2, binary, &cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "storage error: the operation was cancelled");
  // After a cancel the rows are emptied, so a caller cannot take a half-processed set for a
  // result.
  EXPECT_TRUE(rows2.empty());
}

}  // namespace
}  // namespace orvanta::sql::select::test
