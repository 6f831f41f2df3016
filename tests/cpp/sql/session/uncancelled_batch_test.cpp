// Uncancelled batches: all statements or none, whatever the cancel token
// says, and every refusal before anything runs.
#include <gtest/gtest.h>

#include "core/database_core.h"
#include "sql/session/session.h"
#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

// Runs lists of INSERT, UPDATE and DELETE statements as one batch and turns the results, or the
// error, into a single text to compare. The fixture fills table t with two rows before each test,
// and after a batch the tests read t back to see whether all of it or nothing was kept. Around
// that they vary what a batch must cope with: bad items, an open transaction, a tripped cancel
// token and another connection holding the writer.
class UncancelledBatchTest : public SqlE2e {
 protected:
  UncancelledBatchTest() {
    run("CREATE TABLE t (id INTEGER PRIMARY KEY, u INTEGER UNIQUE, v TEXT);"
        "INSERT INTO t VALUES (1, 10, 'a'), (2, 20, 'b')");
  }
  // The outcome of a batch: the results as "done", "n rows" or "rows: a|b",
  // joined by "; ", or the error message.
  std::string batch(std::vector<UncancelledItem> items) {
    auto results = connection_.session_for_internal_use().execute_uncancelled_batch(items);
    if (!results) return results.error().message();
    std::string out;
    for (const ExecutionResult& r : *results) {
      if (!out.empty()) out += "; ";
      // The accessors return null when the result is of another kind, so the first match decides
      // the text.
      if (const auto* count = r.as_rows_affected()) {
        out += std::to_string(count->count) + " rows";
      } else if (const auto* query = r.as_query()) {
        out += "rows:";
        for (const Row& row : query->rows) out += " " + row_text(row);
      } else {
        out += "done";
      }
    }
    return out;
  }
  static UncancelledItem item(const char* sql, std::vector<Value> params = {}) {
    return UncancelledItem{sql, std::move(params)};
  }
  // Ordered by id, so that the text does not depend on the order in which rows are stored.
  std::string table() { return rows("SELECT id, u, v FROM t ORDER BY id"); }
};

TEST_F(UncancelledBatchTest, AllOrNothing) {
  // The second item repeats u = 10 from row 1. The valid row 3 before it has to be undone too, as
  // the unchanged table shows.
  EXPECT_EQ(batch({item("INSERT INTO t VALUES (3, 30, 'c')"), item("INSERT INTO t VALUES (4, 10, 'd')"),
                   item("INSERT INTO t VALUES (5, 50, 'e')")}),
            "unique constraint violated on index '__uq_t_0'");
  EXPECT_EQ(table(), "1|10|a, 2|20|b");
  // Each item sees the work of those before it within the batch: the UPDATE changes rows 1 and 2,
  // then the DELETE removes row 1 and returns its u, 10.
  EXPECT_EQ(batch({item("INSERT INTO t VALUES ($1, $2, $3)", {Value::integer(3), Value::integer(30), Value::text("c")}),
                   item("UPDATE t SET v = $1 WHERE id <= 2", {Value::text("z")}),
                   item("DELETE FROM t WHERE id = 1 RETURNING u")}),
            "1 rows; 2 rows; rows: 10");
  EXPECT_EQ(table(), "2|20|z, 3|30|c");

  // A deferred foreign key is checked at the commit: its failure undoes all.
  run("CREATE TABLE p (id INTEGER PRIMARY KEY);"
      "CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p (id) DEFERRABLE INITIALLY DEFERRED)");
  // rfind with position 0 gives 0 only if the message starts with these words. The child refers to
  // parent 2, but the batch inserts parent 1.
  EXPECT_EQ(batch({item("INSERT INTO p VALUES (1)"), item("INSERT INTO c VALUES (1, 2)")}).rfind("FOREIGN KEY", 0), 0u);
  EXPECT_EQ(rows("SELECT count(*) FROM p"), "0");
  // The child comes before its parent, which passes because the key is not checked until the
  // commit.
  EXPECT_EQ(batch({item("INSERT INTO c VALUES (1, 2)"), item("INSERT INTO p VALUES (2)")}), "1 rows; 1 rows");
}

TEST_F(UncancelledBatchTest, RefusedBeforeAnythingRuns) {
  // Where a case has a second item, the first is a valid INSERT: a row 3 in the table would show
  // that something ran before the refusal. An empty expected text means that any message
  // containing "error" will do.
  const std::vector<std::pair<std::vector<UncancelledItem>, const char*>> cases = {
      {{item("INSERT INTO t VALUES (3, 30, 'c')"), item("SELECT 1")},
       "unsupported: uncancelled recovery execution accepts only INSERT, UPDATE, or DELETE"},
      {{item("INSERT INTO t VALUES (3, 30, 'c')"), item("INSERT INTO")}, ""},
      {{item("INSERT INTO t VALUES (3, 30, 'c')"), item("DELETE FROM t WHERE id = $1", {Value::integer(1), Value::integer(2)})},
       "parameter count mismatch: expected 1, got 2"},
      {{item("INSERT INTO t VALUES (3, 30, 'c'); INSERT INTO t VALUES (4, 40, 'd')")},
       "unsupported: multiple statements"},
      {{item("CREATE TABLE x (id INTEGER PRIMARY KEY)")},
       "unsupported: uncancelled recovery execution accepts only INSERT, UPDATE, or DELETE"},
  };
  for (const auto& [items, expected] : cases) {
    const std::string outcome = batch(items);
    if (*expected != '\0') {
      EXPECT_EQ(outcome, expected);
    } else {
      EXPECT_NE(outcome.find("error"), std::string::npos) << outcome;
    }
    EXPECT_EQ(table(), "1|10|a, 2|20|b");
  }
  EXPECT_EQ(exec("BEGIN"), "ok");
  // A batch needs a transaction of its own, so it is refused while the session has one open.
  EXPECT_EQ(batch({item("INSERT INTO t VALUES (3, 30, 'c')")}), "transaction already active");
  EXPECT_EQ(exec("ROLLBACK"), "ok");
}

TEST_F(UncancelledBatchTest, CancelTokenDoesNotStopTheBatch) {
  auto token = std::make_shared<CancelToken>();
  // Tripped before the batch starts, so a single check of the token anywhere in it would stop it.
  token->trip();
  db_->set_cancel_token(token);
  EXPECT_EQ(batch({item("INSERT INTO t VALUES (3, 30, 'c')"), item("UPDATE t SET v = 'q' WHERE id = 1")}),
            "1 rows; 1 rows");
  // The control: an ordinary INSERT under the same token is cancelled, so the batch did not pass
  // merely because the token had no effect.
  EXPECT_EQ(exec("INSERT INTO t VALUES (4, 40, 'd')"), "storage error: the operation was cancelled");
  // Cleared first, so that the statements below are not cancelled like the INSERT above.
  db_->set_cancel_token(nullptr);
  EXPECT_EQ(table(), "1|10|q, 2|20|b, 3|30|c");
  auto updated = connection_.execute_uncancelled("UPDATE t SET v = 'w' WHERE id < $1", std::vector{Value::integer(3)});
  ASSERT_TRUE(updated) << updated.error().message();
  ASSERT_NE(updated->as_rows_affected(), nullptr);
  // The condition id < 3 matches rows 1 and 2; row 3 from the batch is left alone.
  EXPECT_EQ(updated->as_rows_affected()->count, 2u);
  EXPECT_FALSE(connection_.in_transaction());
}

TEST_F(UncancelledBatchTest, WriterAndSessionState) {
  Connection other = connect(db_);
  ASSERT_TRUE(other.execute("BEGIN"));
  // Succeeds although the other connection holds the writer.
  EXPECT_EQ(batch({}), "");  // takes no writer
  EXPECT_EQ(batch({item("INSERT INTO t VALUES (3, 30, 'c')")}),
            "storage error: a write transaction is already active");
  ASSERT_TRUE(other.execute("ROLLBACK"));

  // Set before the failing batch, to show that undoing the batch does not also undo the session's
  // settings.
  run("SET TIME ZONE 'Europe/Berlin'");
  // The same row twice: the first insert succeeds and the second fails on its key, so there is
  // work to undo.
  EXPECT_EQ(batch({item("INSERT INTO t VALUES (3, 30, 'c')"), item("INSERT INTO t VALUES (3, 30, 'c')")}),
            "duplicate primary key");
  EXPECT_EQ(connection_.session_for_internal_use().time_zone.name, "Europe/Berlin");
  EXPECT_FALSE(connection_.in_transaction());
  // The session goes on as usual, and the failed batch left no table marked
  // as changed for the next commit.
  EXPECT_EQ(exec("INSERT INTO t VALUES (3, 30, 'c')"), "1 rows");
  EXPECT_EQ(table(), "1|10|a, 2|20|b, 3|30|c");
}

}  // namespace
}  // namespace orvanta::sql::session::test
