// A join whose rows go on to a DELETE, an UPDATE, an INSERT ... SELECT or a
// plain SELECT, or into a top-k, a grouping, a semi-join or a LATERAL key
// table, stops soon after its cancel token trips, with the pool free and with
// every pool thread held: the loops that make joined rows poll the token per
// row they make, so a left row matching thousands of right rows cannot carry
// the statement on past the cancel. "Soon" is the statement thread's own CPU
// time from the trip to its return; a poll only every 256 left rows ran for
// seconds of it here, the rows it made growing memory.
#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/cancel_token.h"
#include "core/scratch_dir.h"
#include "general_road.h"
#include "session_test_support.h"
#include "txn/held_pool.h"
#include "txn/pool_threads.h"

// Named, so that its names stay its own when test files are compiled together.
namespace orvanta::sql::session::test::join_cancel {
namespace {

using namespace std::chrono_literals;
using orvanta::test::HeldPool;

constexpr const char* kCancelled = "storage error: the operation was cancelled";

// The statement thread's CPU time from the trip to its return, in seconds.
// The rows made before the trip are freed within it: far below this after a
// few hundred milliseconds of joining. A sanitizer makes every instruction of
// ours several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kCpuAfterCancel = 5.0;
#else
constexpr double kCpuAfterCancel = 0.5;
#endif

// Each key of `t.g` and `t.s` is shared by half of t's 6,000 rows, and
// `h.g` by all of h's 20,000: one left row meets 3,000 or 20,000 right rows.
// Whole, any statement below runs for minutes.
constexpr std::size_t kRows = 6000;
constexpr std::size_t kOneKeyRows = 20000;

const char* const kJoins[] = {
    "t a JOIN t b ON a.g = b.g WHERE a.v < b.v",   // integer key table
    "t a, t b WHERE a.g = b.g AND a.v + b.v = 5",  // key pair taken from the WHERE
    "t a JOIN t b ON a.s = b.s WHERE a.v < b.v",   // general key table
    "t a JOIN t b ON a.v < b.v",                   // nested loop
    "t a CROSS JOIN t b WHERE a.v + b.v = 5",      // cross join
};

struct Use {
  const char* name;
  const char* sql;  // "{}": the join
};
const Use kUses[] = {
    {"delete", "DELETE FROM w WHERE id IN (SELECT a.id FROM {})"},
    {"update", "UPDATE w SET v = v + 1 WHERE id IN (SELECT b.id FROM {})"},
    {"insert select", "INSERT INTO o SELECT a.id, b.id FROM {}"},
    {"select", "SELECT a.id, b.v FROM {}"},
};

std::vector<std::string> uses_of_joins() {
  std::vector<std::string> out;
  for (const char* join : kJoins) {
    for (const Use& use : kUses) {
      std::string sql = use.sql;
      out.push_back(sql.replace(sql.find("{}"), 2, join));
    }
  }
  return out;
}

// Roads that pass each joined row on as it is made rather than collect them.
const std::vector<std::string> kStreamedRoads = {
    "SELECT a.id, b.id FROM h a JOIN h b ON a.g = b.g ORDER BY a.v - b.v LIMIT 3",
    "SELECT a.v, count(*) FROM h a JOIN h b ON a.g = b.g WHERE a.v < b.v GROUP BY a.v",
    "SELECT count(*) FROM h a WHERE EXISTS (SELECT 1 FROM h b WHERE b.g = a.g AND b.v < a.v - 2000)",
    "DELETE FROM h WHERE EXISTS (SELECT 1 FROM h b WHERE b.g = h.g AND b.v < h.v - 2000)",
    "SELECT count(*) FROM h a, LATERAL (SELECT b.id AS id FROM h b WHERE b.g = a.g) x WHERE x.id < 0 - a.id",
};

class JoinCancel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new orvanta::testing::ScratchDir();
    path_ = new std::string(dir_->file("joins.db"));
    auto db = file_db(*path_, true);
    Connection c = connect(db);
    ASSERT_EQ(outcome(c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, s TEXT, v INTEGER)")), "ok");
    ASSERT_EQ(outcome(c.execute("CREATE TABLE w (id INTEGER PRIMARY KEY, v INTEGER)")), "ok");
    ASSERT_EQ(outcome(c.execute("CREATE TABLE o (x INTEGER, y INTEGER, PRIMARY KEY (x, y))")), "ok");
    ASSERT_EQ(outcome(c.execute("CREATE TABLE h (id INTEGER PRIMARY KEY, g INTEGER, v INTEGER)")), "ok");
    std::string t;
    std::string w;
    for (std::size_t i = 0; i < kRows; ++i) {
      const std::string sep = i == 0 ? "" : ", ";
      t += sep + "(" + std::to_string(i) + ", " + std::to_string(i % 2) + ", 'k" + std::to_string(i % 2) + "', " +
           std::to_string(i * 37 % 1009) + ")";
      w += sep + "(" + std::to_string(i) + ", " + std::to_string(i) + ")";
    }
    ASSERT_EQ(outcome(c.execute("INSERT INTO t VALUES " + t)), "ok");
    ASSERT_EQ(outcome(c.execute("INSERT INTO w VALUES " + w)), "ok");
    std::string h;
    for (std::size_t i = 0; i < kOneKeyRows; ++i) {
      h += (i == 0 ? "(" : ", (") + std::to_string(i) + ", 0, " + std::to_string(i * 37 % 1009) + ")";
    }
    ASSERT_EQ(outcome(c.execute("INSERT INTO h VALUES " + h)), "ok");
  }
  static void TearDownTestSuite() {
    delete path_;
    delete dir_;
  }

  // Runs each statement, cancelled at each moment, on a database opened
  // afresh (its pages then come from the file).
  static void run_all(const std::vector<std::string>& statements, bool hold_pool) {
    auto db = file_db(*path_, false);
    Connection connection = connect(db);
    const std::string before = tables(connection);
    for (const std::string& sql : statements) {
      for (const auto moment : {30ms, 300ms}) {
        SCOPED_TRACE(sql + ", cancelled at " + std::to_string(moment.count()) + " ms");
        std::unique_ptr<HeldPool> held;
        if (hold_pool) {
          held = std::make_unique<HeldPool>();
          if (!held->all_held(30s)) GTEST_SKIP() << "the pool's threads did not all come";
        }
        cancel_one(*db, connection, sql, moment);
        held.reset();
        ASSERT_EQ(tables(connection), before) << "a cancelled statement changed a table";
      }
    }
  }

 private:
  // What the writes could change.
  static std::string tables(Connection& c) {
    return render(c.execute("SELECT count(*), sum(v), sum(id * v) FROM w")) +
           render(c.execute("SELECT count(*) FROM o")) + render(c.execute("SELECT count(*), sum(v) FROM h"));
  }

  static void cancel_one(DatabaseCore& db, Connection& connection, const std::string& sql,
                         std::chrono::milliseconds moment) {
    auto token = std::make_shared<CancelToken>();
    db.set_cancel_token(token);
    std::promise<clockid_t> clock;
    std::future<clockid_t> clock_known = clock.get_future();
    std::atomic<bool> returned{false};
    struct Ended {
      std::string outcome;
      double cpu = 0;  // the thread's CPU time at its return, in seconds
    };
    auto ran = std::async(std::launch::async, [&] {
      clockid_t id;
      pthread_getcpuclockid(pthread_self(), &id);
      clock.set_value(id);
      Ended ended;
      ended.outcome = outcome(connection.execute(sql));
      returned = true;
      ended.cpu = thread_cpu(CLOCK_THREAD_CPUTIME_ID).value_or(0);
      return ended;
    });
    const clockid_t statement_clock = clock_known.get();
    std::this_thread::sleep_for(moment);
    // Read before the trip, while the statement thread still runs.
    const std::optional<double> at_trip = thread_cpu(statement_clock);
    const bool returned_before_trip = returned.load();
    token->trip();
    const bool stopped = ran.wait_for(60s) == std::future_status::ready;
    ASSERT_TRUE(stopped) << "still running 60 s after the cancel";
    const Ended ended = ran.get();
    db.set_cancel_token(nullptr);
    EXPECT_EQ(ended.outcome, kCancelled);
    ASSERT_TRUE(at_trip.has_value() && !returned_before_trip) << "the statement ended before its cancel";
    EXPECT_LT(ended.cpu - *at_trip, kCpuAfterCancel) << "seconds of the statement thread's CPU after the cancel";
  }

  static std::optional<double> thread_cpu(clockid_t clock) {
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return std::nullopt;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }

  static orvanta::testing::ScratchDir* dir_;
  static std::string* path_;
};

orvanta::testing::ScratchDir* JoinCancel::dir_ = nullptr;
std::string* JoinCancel::path_ = nullptr;

TEST_F(JoinCancel, JoinsHandingRowsOnStopSoonAfterTheCancel) { run_all(uses_of_joins(), false); }

TEST_F(JoinCancel, TheyStopSoonWhileEveryPoolThreadIsHeld) {
  if (!pool_has_threads()) GTEST_SKIP() << "no pool threads";
  run_all(uses_of_joins(), true);
}

TEST_F(JoinCancel, StreamedJoinsAndSemiJoinsStopSoonAfterTheCancel) {
  run_all(kStreamedRoads, false);
  if (pool_has_threads()) run_all(kStreamedRoads, true);
}

}  // namespace
}  // namespace orvanta::sql::session::test::join_cancel
