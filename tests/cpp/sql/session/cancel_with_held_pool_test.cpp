// A long statement in a write transaction stops soon after its cancel token
// trips even while every pool thread is held by work elsewhere in the
// process: nothing on its road waits for a pool thread to come free (the
// pages a write-side walk loads ahead are withdrawn instead of waited for).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "common/cancel_token.h"
#include "core/scratch_dir.h"
#include "session_test_support.h"
#include "txn/held_pool.h"
#include "txn/pool_threads.h"

namespace orvanta::sql::session::test {
namespace {

using namespace std::chrono_literals;
using orvanta::test::HeldPool;

constexpr const char* kCancelled = "storage error: the operation was cancelled";

// A correlated AVG no key table answers, run per outer row over a growing
// key range, as written, inside BEGIN and as UPDATE and DELETE: each reads
// the committed table through the write transaction, page by page.
constexpr const char* kInner = "(SELECT avg(b.v) FROM t b WHERE b.g = {}.id % 100 AND b.id < {}.id)";
std::string with_inner(std::string head, const char* outer) {
  std::string inner = kInner;
  for (std::size_t at; (at = inner.find("{}")) != std::string::npos;) inner.replace(at, 2, outer);
  return head + inner;
}

TEST(CancelWithHeldPool, AWriteStatementStopsWhileEveryPoolThreadIsHeld) {
  if (!pool_has_threads()) GTEST_SKIP() << "no pool threads";
  orvanta::testing::ScratchDir dir;
  const std::string path = dir.file("held.db");
  {
    auto db = file_db(path, true);
    Connection c = connect(db);
    ASSERT_EQ(outcome(c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, v INTEGER)")), "ok");
    ASSERT_EQ(outcome(c.execute("CREATE TABLE w (id INTEGER PRIMARY KEY, v INTEGER)")), "ok");
    // Enough leaves under each branch that a walk loads some ahead.
    for (int chunk = 0; chunk < 200000; chunk += 20000) {
      std::string values;
      for (int i = chunk; i < chunk + 20000; ++i) {
        values += (values.empty() ? "" : ", ") + std::string("(") + std::to_string(i) + ", " +
                  std::to_string(i % 100) + ", " + std::to_string(i * 7 % 1013) + ")";
      }
      ASSERT_EQ(outcome(c.execute("INSERT INTO t VALUES " + values)), "ok");
    }
  }
  const struct {
    const char* name;
    std::string sql;
    bool begin;
  } cases[] = {
      {"insert select", with_inner("INSERT INTO w SELECT a.id + 1000000, a.v FROM t a WHERE a.v > ", "a"), false},
      {"select in BEGIN", with_inner("SELECT a.id FROM t a WHERE a.v > ", "a"), true},
      {"update", with_inner("UPDATE t SET v = v + 1 WHERE v > ", "t"), false},
      {"delete", with_inner("DELETE FROM t WHERE v > ", "t"), false},
  };
  for (const auto& c : cases) {
    for (const auto moment : {30ms, 300ms}) {
      SCOPED_TRACE(std::string(c.name) + " cancelled at " + std::to_string(moment.count()) + " ms");
      // Opened afresh, so that the walk reads the committed pages from the file.
      auto db = file_db(path, false);
      Connection connection = connect(db);
      if (c.begin) {
        ASSERT_EQ(outcome(connection.execute("BEGIN")), "ok");
      }
      auto held = std::make_unique<HeldPool>();
      if (!held->all_held(30s)) GTEST_SKIP() << "the pool's threads did not all come";
      auto token = std::make_shared<CancelToken>();
      db->set_cancel_token(token);
      auto ran = std::async(std::launch::async, [&] { return outcome(connection.execute(c.sql)); });
      std::this_thread::sleep_for(moment);
      token->trip();
      const bool stopped = ran.wait_for(10s) == std::future_status::ready;
      held.reset();  // the pool comes free, and a statement waiting for it with it
      EXPECT_TRUE(stopped) << "still running 10 s after the cancel";
      EXPECT_EQ(ran.get(), kCancelled);
      db->set_cancel_token(nullptr);
      if (c.begin) {
        ASSERT_EQ(outcome(connection.execute("ROLLBACK")), "ok");
      }
    }
  }
}

}  // namespace
}  // namespace orvanta::sql::session::test
