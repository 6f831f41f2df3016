// Transaction control as SQL text: each script runs statement by statement on
// a fresh database; every statement's outcome and the committed rows are
// checked.
#include <gtest/gtest.h>

#include "session_test_support.h"

namespace orvanta::sql::session::test {
namespace {

// Runs each script of SQL steps on its own database, comparing the outcome of every step, then
// whether a transaction is still open and which rows of t were committed. The scripts turn on one
// distinction: a failed statement that wrote nothing leaves the transaction usable, while one that
// failed after writing a row makes it refuse further work until it is ended. Two further tests
// cover the same rule for parameterised statements and the rollback when a connection is destroyed
// with its transaction open.
struct TransactionScript {
  const char* name;
  std::vector<Step> steps;
  std::vector<RowText> committed;  // rows of t afterwards
  // The in_transaction() expected after the last step. A script that leaves its transaction open
  // has to set it.
  bool open_at_end = false;
};

const std::vector<TransactionScript>& transaction_scripts() {
  // In the script that poisons, row (2, 'b') is written before (1, 'c') hits the existing key 1,
  // so half a statement sits in the transaction. From there on an INSERT gets kFailed. COMMIT gets
  // it too, but also ends the transaction, so the second COMMIT finds none. Without BEGIN the
  // statement owns its transaction: the failed two-row insert is undone whole, and key 1 is free
  // for 'z'.
  static const std::vector<TransactionScript> all = {
      {"begin twice",
       {{"BEGIN", "ok"}, {"BEGIN", "transaction already active"}, {"INSERT INTO t VALUES (1, 'a')", "ok"},
        {"COMMIT", "ok"}},
       {"1|a"}},
      {"commit outside", {{"COMMIT", "no active transaction"}}, {}},
      {"rollback outside", {{"ROLLBACK", "no active transaction"}}, {}},
      {"rollback discards",
       {{"BEGIN", "ok"}, {"INSERT INTO t VALUES (1, 'a')", "ok"}, {"ROLLBACK", "ok"}}, {}},
      {"duplicate key that wrote nothing keeps the transaction usable",
       {{"BEGIN", "ok"},
        {"INSERT INTO t VALUES (1, 'a')", "ok"},
        {"INSERT INTO t VALUES (1, 'b')", "duplicate primary key"},
        {"INSERT INTO t VALUES (2, 'c')", "ok"},
        {"COMMIT", "ok"}},
       {"1|a", "2|c"}},
      {"multi-row insert failing after its first row poisons; commit fails and rolls back",
       {{"BEGIN", "ok"},
        {"INSERT INTO t VALUES (1, 'a')", "ok"},
        {"INSERT INTO t VALUES (2, 'b'), (1, 'c')", "duplicate primary key"},
        {"INSERT INTO t VALUES (3, 'd')", kFailed},
        {"COMMIT", kFailed},
        {"COMMIT", "no active transaction"}},
       {}},
      {"poisoned transaction still rolls back",
       {{"BEGIN", "ok"},
        {"INSERT INTO t VALUES (2, 'b'), (2, 'c')", "duplicate primary key"},
        {"ROLLBACK", "ok"},
        {"INSERT INTO t VALUES (5, 'e')", "ok"}},
       {"5|e"}},
      {"read-only transaction refuses writes and stays usable",
       {{"BEGIN READ ONLY", "ok"},
        {"INSERT INTO t VALUES (1, 'a')",
         "unsupported: cannot execute mutating statement inside a read-only transaction"},
        {"CREATE TEMP TABLE x (a INT PRIMARY KEY)",
         "unsupported: cannot execute mutating statement inside a read-only transaction"},
        {"BEGIN", "transaction already active"},
        {"COMMIT", "ok"},
        {"INSERT INTO t VALUES (1, 'a')", "ok"}},
       {"1|a"}},
      {"explicit transaction stays open after a call",
       {{"BEGIN READ WRITE", "ok"}, {"INSERT INTO t VALUES (4, 'x')", "ok"}}, {}, true},
      {"failed statement-owned insert leaves nothing",
       {{"INSERT INTO t VALUES (1, 'a'), (1, 'b')", "duplicate primary key"},
        {"INSERT INTO t VALUES (1, 'z')", "ok"}},
       {"1|z"}},
      {"a savepoint without a rollback to it changes nothing",
       {{"BEGIN", "ok"}, {"SAVEPOINT s", "ok"}, {"INSERT INTO t VALUES (1, 'a')", "ok"}, {"COMMIT", "ok"}},
       {"1|a"}},
  };
  return all;
}

TEST(TransactionScripts, EachStatementHasItsOutcome) {
  for (const TransactionScript& script : transaction_scripts()) {
    SCOPED_TRACE(script.name);
    // The scripts use the same table name and mostly the same keys, so they cannot share a
    // database.
    auto db = memory_db();
    Connection connection = connect(db);
    ASSERT_EQ(outcome(connection.execute("CREATE TABLE t (a INT PRIMARY KEY, b TEXT)")), "ok");
    for (const Step& step : script.steps) {
      // EXPECT rather than ASSERT: the remaining steps still run and report after a mismatch.
      EXPECT_EQ(outcome(connection.execute(step.sql)), step.outcome) << step.sql;
    }
    EXPECT_EQ(connection.in_transaction(), script.open_at_end);
    // Sees committed rows only: the script that stays open has inserted (4, 'x') and still expects
    // none.
    EXPECT_EQ(stored_rows(*db, connection, "t"), script.committed);
  }
}

TEST(TransactionScripts, ParameterisedAndLiteralInsertsMarkAlike) {
  // The same poisoning through execute_params, which never rewrites.
  auto db = memory_db();
  Connection connection = connect(db);
  ASSERT_TRUE(connection.execute("CREATE TABLE t (a INT PRIMARY KEY, b TEXT)"));
  ASSERT_TRUE(connection.execute("BEGIN"));
  const std::vector<Value> first{Value::integer(7), Value::text("x")};
  ASSERT_TRUE(connection.execute_params("INSERT INTO t VALUES ($1, $2)", first));
  // Key 8 is new and gets written, then key 7 clashes with the first insert. The statement fails
  // halfway, which is what poisons the transaction.
  const std::vector<Value> again{Value::integer(8), Value::integer(7)};
  EXPECT_EQ(outcome(connection.execute_params("INSERT INTO t VALUES ($1, 'y'), ($2, 'z')", again)),
            "duplicate primary key");
  // Key 7 is a duplicate as well, but the answer is kFailed: the state of the transaction is
  // checked before the key.
  EXPECT_EQ(outcome(connection.execute_params("INSERT INTO t VALUES ($1, $2)", first)), kFailed);
  EXPECT_EQ(outcome(connection.execute("ROLLBACK")), "ok");
}

TEST(TransactionScripts, DroppingAConnectionRollsBackItsTransaction) {
  auto db = memory_db();
  {
    Connection first = connect(db);
    ASSERT_TRUE(first.execute("CREATE TABLE t (a INT PRIMARY KEY, b TEXT)"));
    // The table is created before BEGIN and so is already committed; only the insert is lost when
    // `first` is destroyed.
    ASSERT_TRUE(first.execute("BEGIN"));
    ASSERT_TRUE(first.execute("INSERT INTO t VALUES (1, 'a')"));
    Connection second = connect(db);
    // The second writer is refused at once instead of waiting for the first.
    EXPECT_EQ(outcome(second.execute("INSERT INTO t VALUES (2, 'b')")),
              "storage error: a write transaction is already active");
  }
  Connection third = connect(db);
  EXPECT_EQ(outcome(third.execute("INSERT INTO t VALUES (2, 'b')")), "ok");
  // Row 1 is missing, so the open transaction was undone, and the insert above shows that the
  // writer slot was given back.
  EXPECT_EQ(stored_rows(*db, third, "t"), std::vector<RowText>{"2|b"});
}

}  // namespace
}  // namespace orvanta::sql::session::test
