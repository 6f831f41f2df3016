// The statement entry points: parameter counts, the row form of query,
// bounded queries, scripts, and the numbering of connections.
#include <gtest/gtest.h>

#include "sql/session/read_budget_scope.h"
#include "session_test_support.h"

namespace orvanta::sql::session::test {
namespace {

// Drives one Connection with SQL text and compares outcomes, rows and error messages with fixed
// strings, then looks at the stored table to see what really changed. Each test gets a new
// in-memory database whose table t is empty. Steps within a test build on each other, because
// rows, an open transaction and already used statement texts carry over on the same connection.
// Bounded queries are made by keeping a ReadBudgetScope alive around the call, and what a run
// charged is read back from the shared budget.
class EntryPointsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs without table t.
  void SetUp() override { ASSERT_TRUE(connection.execute("CREATE TABLE t (a INT PRIMARY KEY, b TEXT)")); }
  // Must stay declared before connection, whose initializer uses it; members are initialized in
  // declaration order.
  std::shared_ptr<DatabaseCore> db = memory_db();
  Connection connection = connect(db);
};

TEST_F(EntryPointsTest, ParameterCountMustFit) {
  // The shorter lists below are spans into this vector, so it has to outlive the calls that use
  // them.
  const std::vector<Value> two{Value::integer(1), Value::integer(2)};
  EXPECT_EQ(outcome(connection.execute_params("INSERT INTO t VALUES ($1, 'x')", two)),
            "parameter count mismatch: expected 1, got 2");
  EXPECT_EQ(outcome(connection.execute_params("INSERT INTO t VALUES ($1, $2)", std::span(two).first(1))),
            "parameter count mismatch: expected 2, got 1");
  // The count is checked again on a cached text.
  ASSERT_TRUE(connection.execute_params("INSERT INTO t VALUES ($1, 'x')", std::span(two).first(1)));
  // Key 1 was stored by the call just before, so running this text would report a duplicate
  // primary key. Getting the count message shows that the count is checked before execution.
  EXPECT_EQ(outcome(connection.execute_params("INSERT INTO t VALUES ($1, 'x')", two)),
            "parameter count mismatch: expected 1, got 2");
  // BEGIN has no placeholders, so it expects 0 values, and the refusal comes before a transaction
  // is opened.
  EXPECT_EQ(outcome(connection.execute_params("BEGIN", two)), "parameter count mismatch: expected 0, got 2");
  EXPECT_FALSE(connection.in_transaction());
}

// The commit an explicit transaction reads: none outside one, the same for
// a read-only and a write transaction with no commit between them, another
// once something was committed.
TEST_F(EntryPointsTest, SnapshotCommitNamesTheCommitATransactionReads) {
  EXPECT_EQ(connection.snapshot_commit(), std::nullopt);
  ASSERT_TRUE(connection.execute("BEGIN READ ONLY"));
  // Kept as the reference for the comparisons below, which hold because nothing is committed until
  // the COMMIT after the INSERT.
  const std::optional<std::uint64_t> read = connection.snapshot_commit();
  ASSERT_TRUE(connection.execute("COMMIT"));
  ASSERT_TRUE(connection.execute("BEGIN"));
  EXPECT_EQ(connection.snapshot_commit(), read);
  ASSERT_TRUE(connection.execute("INSERT INTO t VALUES (1, 'a')"));
  // The transaction's own uncommitted row does not move the commit it reads from.
  EXPECT_EQ(connection.snapshot_commit(), read);
  ASSERT_TRUE(connection.execute("COMMIT"));
  Connection other = connect(db);
  ASSERT_TRUE(other.execute("BEGIN READ ONLY"));
  // An empty optional would also differ from read, so the value has to be present for the
  // inequality to mean anything.
  ASSERT_TRUE(other.snapshot_commit().has_value());
  EXPECT_NE(other.snapshot_commit(), read);
  ASSERT_TRUE(other.execute("COMMIT"));
}

TEST_F(EntryPointsTest, QueryGivesRowsForEveryResult) {
  // A statement that yields only a count is turned into one row with one column; two tuples give
  // the single value 2.
  const auto count = connection.query("INSERT INTO t VALUES (1, 'a'), (2, 'b')");
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(count->columns, std::vector<std::string>{"rows_affected"});
  ASSERT_EQ(count->rows.size(), 1u);
  EXPECT_EQ(count->rows[0][0].to_display(), "2");

  // BEGIN has neither rows nor a count, so both lists are empty. It still opens a transaction,
  // which the ROLLBACK below has to close before the next step.
  const auto done = connection.query("BEGIN");
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->columns.empty());
  EXPECT_TRUE(done->rows.empty());
  ASSERT_TRUE(connection.execute("ROLLBACK"));

  const auto returning = connection.query("INSERT INTO t VALUES (3, 'c') RETURNING a + 1 AS next, b");
  ASSERT_TRUE(returning) << returning.error().message();
  EXPECT_EQ(returning->columns, (std::vector<std::string>{"next", "b"}));
  ASSERT_EQ(returning->rows.size(), 1u);
  // The RETURNING expression is computed from the inserted row: a is 3, so a + 1 is 4.
  EXPECT_EQ(returning->rows[0][0].to_display(), "4");
}

TEST_F(EntryPointsTest, BoundedQueriesAcceptOnlyReadOnlySelect) {
  auto budget = std::make_shared<ReadBudget>();
  // Both limits are far above what these statements need, so a refusal must come from the kind of
  // statement and not from a spent budget.
  budget->max_value = 1 << 20;
  budget->remaining = 1 << 20;
  // The scope lasts to the end of the test, so the closing checks run under it as well.
  ReadBudgetScope scope(budget);
  EXPECT_EQ(outcome(connection.query("INSERT INTO t VALUES (1, 'a')")),
            "unsupported: bounded queries accept read-only SELECT statements only");
  EXPECT_EQ(outcome(connection.query("BEGIN")),
            "unsupported: bounded queries accept read-only SELECT statements only");
  EXPECT_FALSE(connection.in_transaction());
  // Nothing was written by the refused statement.
  EXPECT_TRUE(stored_rows(*db, connection, "t").empty());
}

// A bounded query runs on the road of any other (compiled plans, results
// kept per generation); its rows, and what each run charges, must equal the
// unbounded query's, also when the second run is answered from a kept
// result, inside a transaction, and after a write.
TEST_F(EntryPointsTest, BoundedQueriesGiveTheUnboundedRowsAndChargeEveryRun) {
  ASSERT_TRUE(connection.execute(
      "INSERT INTO t VALUES (1, 'a'), (2, 'bb'), (3, NULL), (4, 'dddd'), (5, 'e')"));
  // The cases hold one-element spans pointing at this value, so it must live as long as they do.
  const Value two = Value::integer(2);
  struct Case {
    const char* sql;
    std::span<const Value> params;
  };
  // With the five rows above, the cases give one row (a = 2), three rows (5, 4, 3), four rows (row
  // 3 has a NULL b) and one aggregate row.
  const Case cases[] = {
      {"SELECT a, b FROM t WHERE a = $1", {&two, 1}},
      {"SELECT b, a FROM t WHERE a > $1 ORDER BY a DESC", {&two, 1}},
      {"SELECT CAST(a AS TEXT), length(b) FROM t WHERE b IS NOT NULL", {}},
      {"SELECT count(*), max(b) FROM t", {}},
  };
  constexpr std::uint64_t kAllowed = 1 << 20;
  auto rows_of_run = [&](const Case& c) {
    auto result = connection.query(c.sql, c.params);
    // An error becomes the only row, so a bounded run that is refused differs from the expected
    // rows and its message shows up in the failure output.
    if (!result) return std::vector<std::string>{result.error().message()};
    std::vector<std::string> rows;
    for (const Row& row : result->rows) {
      std::string text;
      // The row (2, 'bb') becomes "2|bb|"; the separator keeps neighbouring values apart.
      for (const Value& value : row) text += value.to_display() + "|";
      rows.push_back(std::move(text));
    }
    return rows;
  };
  auto rows_and_charge = [&](const Case& c) {
    // A new budget for each run makes the charge simply kAllowed minus what is left. The scope
    // ends with the lambda, so the next unbounded run is not charged.
    auto budget = std::make_shared<ReadBudget>();
    budget->max_value = kAllowed;
    budget->remaining = kAllowed;
    ReadBudgetScope scope(budget);
    std::vector<std::string> rows = rows_of_run(c);
    return std::pair(std::move(rows), kAllowed - budget->remaining.load());
  };
  auto check_all = [&](const char* when) {
    for (const Case& c : cases) {
      const std::vector<std::string> expected = rows_of_run(c);  // no budget in scope
      const auto first = rows_and_charge(c);
      const auto again = rows_and_charge(c);
      EXPECT_EQ(first.first, expected) << when << ": " << c.sql;
      EXPECT_EQ(again.first, expected) << when << ": " << c.sql;
      // Without this check, two runs that charged nothing would pass the equality below as 0 == 0.
      EXPECT_GT(first.second, 0u) << when << ": " << c.sql;
      EXPECT_EQ(again.second, first.second) << when << ": " << c.sql;
    }
  };
  check_all("autocommit");
  ASSERT_TRUE(connection.execute("BEGIN READ ONLY"));
  check_all("read-only transaction");
  ASSERT_TRUE(connection.execute("COMMIT"));
  // Row 2 goes from 'bb' to 'changed', so its length goes from 2 to 7, and a result kept from
  // before the write would show the old values.
  ASSERT_TRUE(connection.execute("UPDATE t SET b = 'changed' WHERE a = 2"));
  check_all("after a write");
  ASSERT_TRUE(connection.execute("BEGIN"));
  // The uncommitted row must show up in the answers: a > 2 now gives 6, 5, 4, 3 and count(*) gives
  // 6. The ROLLBACK restores the five rows.
  ASSERT_TRUE(connection.execute("INSERT INTO t VALUES (6, 'uncommitted')"));
  check_all("write transaction");
  ASSERT_TRUE(connection.execute("ROLLBACK"));

  // A budget smaller than the result refuses the kept result as it refused
  // the first run.
  auto tight = std::make_shared<ReadBudget>();
  tight->max_value = kAllowed;
  // Only the remaining amount is small, so the refusal comes from the total and not from the limit
  // on a single value.
  tight->remaining = 1;
  ReadBudgetScope scope(tight);
  for (int run = 0; run < 2; ++run) {
    EXPECT_FALSE(connection.query(cases[1].sql, cases[1].params)) << run;
    // A refused run takes nothing off the budget, so the second pass starts from the same
    // remainder of 1.
    EXPECT_EQ(tight->remaining.load(), 1u);
  }
}

TEST_F(EntryPointsTest, ScriptsStopAtTheFirstError) {
  // A parse error anywhere runs nothing.
  ScriptOutcome parse_failure = connection.execute_script(
      "INSERT INTO t VALUES (1, 'a'); INSERT INTO t VALUES (2, 'b'); SELEC 1; INSERT INTO t VALUES (3, 'c')");
  // The two valid INSERTs in front of the misspelled statement have not run either, so there are
  // no results and no rows.
  EXPECT_TRUE(parse_failure.results.empty());
  ASSERT_TRUE(parse_failure.error);
  EXPECT_TRUE(stored_rows(*db, connection, "t").empty());

  // A run-time error keeps what ran before it; the rest does not run.
  ScriptOutcome run_failure = connection.execute_script(
      "INSERT INTO t VALUES (1, 'a'); INSERT INTO t VALUES (2, 'b'); INSERT INTO t VALUES (1, 'x'); "
      "INSERT INTO t VALUES (3, 'c')");
  // The third INSERT repeats key 1, so results holds the two successes before it, and the error is
  // reported separately.
  ASSERT_EQ(run_failure.results.size(), 2u);
  EXPECT_EQ(run_failure.results[0].as_rows_affected()->count, 1u);
  ASSERT_TRUE(run_failure.error);
  EXPECT_EQ(run_failure.error->message(), "duplicate primary key");
  EXPECT_EQ(stored_rows(*db, connection, "t"), (std::vector<RowText>{"1|a", "2|b"}));

  // BEGIN in a script spans the statements after it.
  ScriptOutcome spanning = connection.execute_script(
      "BEGIN; INSERT INTO t VALUES (5, 'e'); INSERT INTO t VALUES (6, 'f'); ROLLBACK");
  EXPECT_FALSE(spanning.error);
  // One result per statement, BEGIN and ROLLBACK included.
  EXPECT_EQ(spanning.results.size(), 4u);
  EXPECT_TRUE(spanning.results[0].is_done());
  // These are the two rows of the previous script; 5 and 6 were rolled back.
  EXPECT_EQ(stored_rows(*db, connection, "t").size(), 2u);
}

TEST_F(EntryPointsTest, ConsecutiveConnectionsAreNumberedInOrder) {
  // Each temporary connection is closed at the end of its line, so the test also shows that a
  // closed connection's number is not handed out again.
  const std::uint64_t first = connect(db).session_id();
  const std::uint64_t second = connect(db).session_id();
  // Only the low 32 bits are compared, and unsigned arithmetic lets the + 1 wrap around to 0.
  EXPECT_EQ(static_cast<std::uint32_t>(second), static_cast<std::uint32_t>(first) + 1);
}

TEST_F(EntryPointsTest, StatementsNotServedYetSayWhat) {
  struct Case {
    const char* sql;
    const char* outcome;
  };
  // The order matters: BEGIN READ ONLY opens the transaction in which the next two are refused,
  // and the final COMMIT shows that those refusals left it able to end normally.
  const Case cases[] = {
      {"REFRESH MATERIALIZED VIEW CONCURRENTLY m", "table 'm' not found"},
      {"BEGIN READ ONLY", "ok"},
      {"EXPLAIN ANALYZE INSERT INTO t VALUES (1, 'a')",
       "unsupported: cannot execute mutating statement inside a read-only transaction"},
      {"WITH x AS (INSERT INTO t VALUES (1, 'a') RETURNING a) SELECT * FROM x",
       "unsupported: cannot execute mutating statement inside a read-only transaction"},
      {"COMMIT", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(connection.execute(c.sql)), c.outcome) << c.sql;
}

}  // namespace
}  // namespace orvanta::sql::session::test
