// The entries in front of the executors, called directly: what a read
// snapshot refuses, transaction control that reaches a write transaction,
// and a cancel token tripped while a statement of an explicit transaction
// runs (through an executor table whose INSERT trips it).
#include <gtest/gtest.h>

#include "core/database_core.h"
#include "sql/frontend/parse_sql.h"
#include "sql/frontend/statement.h"
#include "sql/session/executors.h"
#include "sql/session/session.h"
#include "sql/session/statement_road.h"
#include "session_test_support.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace orvanta::sql::session::test {
namespace {

// Hands parsed statements straight to execute_plain and execute_in_transaction, without the
// Connection that would otherwise handle transaction control itself, and compares the refusals
// with fixed texts. The session comes from a real connection, so the catalog and the open write
// transaction are the ones its SQL set up. The last test goes through a Connection again, but with
// an executor table whose INSERT trips a shared cancel token. There the token must be installed
// before the INSERT runs and removed from the database at the end.
frontend::Statement parse(std::string_view sql) {
  auto stmt = frontend::parse_statement(sql, false);
  EXPECT_TRUE(stmt) << sql << ": " << stmt.error().message();
  return std::move(*stmt);
}

TEST(ExecutorEntry, ReadSnapshotRefusals) {
  struct Case {
    const char* sql;
    const char* outcome;
  };
  // The last two texts belong to this entry: inside BEGIN READ ONLY on a Connection, the same two
  // shapes report the general message about mutating statements.
  const Case cases[] = {
      {"BEGIN", "unsupported: transaction / session control handled by Connection"},
      {"SET TIME ZONE 'UTC'", "unsupported: transaction / session control handled by Connection"},
      {"INSERT INTO t VALUES (1)", "unsupported: cannot execute mutating statement inside a read-only transaction"},
      {"EXPLAIN ANALYZE INSERT INTO t VALUES (1)",
       "unsupported: EXPLAIN ANALYZE of a mutating statement inside a read-only transaction"},
      {"WITH x AS (INSERT INTO t VALUES (1) RETURNING a) SELECT * FROM x",
       "unsupported: DML CTE bodies require an active write transaction"},
  };
  auto db = memory_db();
  Connection connection = connect(db);
  ASSERT_TRUE(connection.execute("CREATE TABLE t (a INT PRIMARY KEY)"));
  Session& session = connection.session_for_internal_use();
  for (const Case& c : cases) {
    // Each case reads from its own snapshot, begun after the table was committed.
    auto read = db->begin_read();
    const frontend::Statement stmt = parse(c.sql);
    EXPECT_EQ(outcome(execute_plain(*read, session, stmt)), c.outcome) << c.sql;
  }
}

TEST(ExecutorEntry, TransactionControlInsideAWriteTransactionIsRefusedWithoutHarm) {
  auto db = memory_db();
  Connection connection = connect(db);
  ASSERT_TRUE(connection.execute("CREATE TABLE t (a INT PRIMARY KEY)"));
  ASSERT_TRUE(connection.execute("BEGIN"));
  Session& session = connection.session_for_internal_use();
  for (const char* sql : {"COMMIT", "BEGIN", "SET TIME ZONE 'UTC'"}) {
    // session.txn.write() is the transaction the BEGIN above opened, so each refused statement
    // meets a live write transaction.
    EXPECT_EQ(outcome(execute_in_transaction(*session.txn.write(), session, parse(sql), {})),
              "unsupported: nested transaction control")
        << sql;
  }
  // A refusal must not spoil the transaction: it is still usable, takes an INSERT and commits.
  EXPECT_EQ(session.txn.write()->status(), WriteTxn::kUsable);
  EXPECT_EQ(outcome(connection.execute("INSERT INTO t VALUES (1)")), "ok");
  EXPECT_EQ(outcome(connection.execute("COMMIT")), "ok");
}

// The executor's parameters carry nothing of the test, so the token reaches it through this
// variable, which must be set before the INSERT runs.
CancelTokenRef g_token;  // tripped by the INSERT below

Result<ExecutionResult, SqlError> tripping_insert(WriteTxn&, Session&, const frontend::InsertStmt&,
                                                  std::span<const Value>) {
  g_token->trip();
  // Reports success without storing a row, so the error the test expects can only come from a
  // check made after the executor returns.
  return ExecutionResult::rows_affected(1);
}

TEST(ExecutorEntry, ATokenTrippedDuringAStatementTurnsItsSuccessIntoInterrupted) {
  Executors tripping = default_executors();
  tripping.insert = tripping_insert;
  auto db = memory_db();
  auto opened = Connection::open(db, tripping);
  ASSERT_TRUE(opened);
  Connection& connection = *opened;
  ASSERT_TRUE(connection.execute("CREATE TABLE t (a INT PRIMARY KEY)"));
  ASSERT_TRUE(connection.execute("BEGIN"));
  g_token = std::make_shared<CancelToken>();
  db->set_cancel_token(g_token);
  EXPECT_EQ(outcome(connection.execute("INSERT INTO t VALUES (1)")), "storage error: the operation was cancelled");
  // ROLLBACK still ends the transaction; reloading the catalog afterwards
  // reads under the tripped token and reports it.
  EXPECT_EQ(outcome(connection.execute("ROLLBACK")), "storage error: the operation was cancelled");
  // The ROLLBACK reported an error, yet the transaction is gone; its outcome text alone does not
  // tell whether it ended.
  EXPECT_FALSE(connection.in_transaction());
  // The token stays tripped, so a statement outside the transaction is refused too, until the
  // token is taken off the database.
  EXPECT_EQ(outcome(connection.execute("INSERT INTO t VALUES (1)")), "storage error: the operation was cancelled");
  db->set_cancel_token(nullptr);
  g_token.reset();
}

}  // namespace
}  // namespace orvanta::sql::session::test
