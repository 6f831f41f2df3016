// A statement's own read transaction is kept by the session for the next
// statement while no commit came between: the kept one counts as no reader,
// and whatever moves the committed snapshot (another connection's commit,
// this connection's DDL or write) makes the next statement read afresh.
#include <gtest/gtest.h>

#include <string>

#include "common/cancel_token.h"
#include "common/read_budget.h"
#include "io/commit_slot.h"
#include "sql/session/read_budget_scope.h"
#include "sql/session/session.h"
#include "sql_e2e_support.h"
#include "txn/read_txn.h"
#include "txn/txn_manager.h"

namespace orvanta::sql::session::test {
namespace {

class ReadReuse : public ::testing::Test {
 protected:
  ReadReuse() : db_(memory_db()), reader_(connect(db_)), writer_(connect(db_)) {
    const ScriptOutcome setup = writer_.execute_script(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"
        "INSERT INTO t VALUES (1, 'one'), (2, 'two');");
    EXPECT_FALSE(setup.error) << setup.error->message();
  }

  const ReadTxn* parked() { return reader_.session_for_internal_use().parked_read.get(); }
  std::uint64_t committed_id() { return db_->txn_manager().stats().txn_id; }

  // The value under `id`; each call a statement text of its own, so that no
  // kept result answers it.
  std::string value_of(int id) {
    const std::string sql = "SELECT v FROM t WHERE id = $1 -- " + std::to_string(++texts_);
    auto result = reader_.query(sql, std::vector<Value>{Value::integer(id)});
    if (!result) return "error: " + result.error().message();
    return result->rows.empty() ? "none" : result->rows[0][0].to_display();
  }

  std::shared_ptr<DatabaseCore> db_;
  Connection reader_;
  Connection writer_;
  int texts_ = 0;
};

TEST_F(ReadReuse, KeptWhileNoCommitComesBetweenAndCountsAsNoReader) {
  EXPECT_EQ(value_of(1), "one");
  const ReadTxn* kept = parked();
  ASSERT_NE(kept, nullptr);
  const std::uint64_t kept_snapshot = kept->snapshot_txn_id();
  EXPECT_EQ(db_->txn_manager().reader_count(committed_id()), 0u);
  EXPECT_EQ(value_of(2), "two");
  EXPECT_EQ(parked(), kept) << "no commit came between: the same transaction";

  // A write transaction rolled back moves nothing.
  ASSERT_EQ(outcome(writer_.execute("BEGIN")), "ok");
  ASSERT_EQ(outcome(writer_.execute("UPDATE t SET v = 'rolled back' WHERE id = 1")), "ok");
  ASSERT_EQ(outcome(writer_.execute("ROLLBACK")), "ok");
  EXPECT_EQ(value_of(1), "one");
  EXPECT_EQ(parked(), kept);

  // Another connection's commit: the next statement sees it.
  ASSERT_EQ(outcome(writer_.execute("UPDATE t SET v = 'uno' WHERE id = 1")), "ok");
  EXPECT_EQ(value_of(1), "uno");
  ASSERT_NE(parked(), nullptr);
  EXPECT_NE(parked()->snapshot_txn_id(), kept_snapshot);
  EXPECT_EQ(parked()->snapshot_txn_id(), committed_id());
}

TEST_F(ReadReuse, EveryChangeOfTheSnapshotIsSeen) {
  const struct {
    const char* change;  // run by `reader_` itself unless `other`
    bool other;
    int id;
    const char* expected;
  } cases[] = {
      {"INSERT INTO t VALUES (3, 'three')", false, 3, "three"},
      {"DELETE FROM t WHERE id = 3", true, 3, "none"},
      {"DROP TABLE t", false, 1, "error: table 't' not found"},
      {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", true, 1, "none"},
      {"INSERT INTO t VALUES (1, 'again')", true, 1, "again"},
      {"ALTER TABLE t RENAME COLUMN v TO w", false, 1, "error: column 'v' not found"},
  };
  for (const auto& c : cases) {
    value_of(c.id);  // a transaction is kept before the change
    Connection& runs = c.other ? writer_ : reader_;
    ASSERT_EQ(outcome(runs.execute(c.change)), "ok") << c.change;
    EXPECT_EQ(value_of(c.id), c.expected) << c.change;
  }
}

TEST_F(ReadReuse, NeitherBudgetNorCancelTokenOutlivesItsStatement) {
  ASSERT_EQ(value_of(1), "one");
  {
    auto budget = std::make_shared<ReadBudget>();
    budget->max_value = 1 << 20;
    budget->remaining = 1;
    ReadBudgetScope scope(budget);
    EXPECT_NE(value_of(2).find("read materialization budget exceeded"), std::string::npos);
  }
  EXPECT_EQ(value_of(2), "two");

  auto token = std::make_shared<CancelToken>();
  token->trip();
  db_->set_cancel_token(token);
  EXPECT_EQ(value_of(1), "error: storage error: the operation was cancelled");
  db_->set_cancel_token(std::make_shared<CancelToken>());
  EXPECT_EQ(value_of(1), "one");
}

}  // namespace
}  // namespace orvanta::sql::session::test
