// The memory guard ends a statement that collects rows without a bound
// (a result held whole, a derived table, a CTE, a hash join's build side, a
// set operation, a recursive walk's rounds) with the memory error once the
// room left under the process's limits is below its floor, and leaves the
// connection usable. The room is faked; the growth is real.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/memory_room.h"
#include "general_road.h"
#include "session_test_support.h"

namespace orvanta::sql::session::test::memory_guard {
namespace {

constexpr const char* kOutOfMemory = "out of memory: the statement was ended";
constexpr std::uint64_t kPlentyOfRoom = std::uint64_t{1} << 40;

// Each statement holds about 10^6 rows of some 100 bytes at once.
const char* const kGrowing[] = {
    "SELECT a.id, b.id, a.s || b.s FROM t a CROSS JOIN t b",
    "SELECT count(*) FROM (SELECT a.s || b.s AS z FROM t a, t b) d",
    "WITH c AS (SELECT a.id * 1000 + b.id AS k, a.s || b.s AS z FROM t a, t b) "
    "SELECT count(*) FROM c x JOIN c y ON x.k = y.k",
    "SELECT count(*) FROM (SELECT a.s || b.s AS z FROM t a, t b UNION SELECT s FROM t) u",
    "SELECT count(*) FROM (SELECT a.s || b.s FROM t a, t b INTERSECT SELECT b.s || a.s FROM t a, t b) i",
    "WITH RECURSIVE r(n, z) AS (SELECT 1, '' UNION ALL SELECT r.n + 1, r.z || t.s FROM r, t WHERE r.n < 3) "
    "SELECT count(*) FROM r",
};

class StatementMemoryGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = memory_db();
    connection_.emplace(connect(db_));
    ASSERT_EQ(outcome(run("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)")), "ok");
    std::string values;
    for (int i = 0; i < 1000; ++i) {
      values += (i == 0 ? "(" : ", (") + std::to_string(i) + ", 'text of row " + std::to_string(i) +
                " padded out to some forty bytes')";
    }
    ASSERT_EQ(outcome(run("INSERT INTO t VALUES " + values)), "ok");
  }
  void TearDown() override { (void)set_faked_memory_room(std::nullopt); }

  Result<ExecutionResult, SqlError> run(const std::string& sql) { return connection_->execute(sql); }

  std::shared_ptr<DatabaseCore> db_;
  std::optional<Connection> connection_;
};

TEST_F(StatementMemoryGuard, GrowingStatementsEndWithTheMemoryErrorAndTheConnectionAnswersAfter) {
  (void)set_faked_memory_room(0);
  for (const char* sql : kGrowing) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(outcome(run(sql)), kOutOfMemory);
    // Still no room: a statement that does not grow the process answers.
    EXPECT_EQ(render(run("SELECT count(*), min(s) FROM t")), render(run("SELECT 1000, 'text of row 0 padded out to some forty bytes'")));
  }
}

TEST_F(StatementMemoryGuard, StatementsWithRoomAnswerAsBefore) {
  (void)set_faked_memory_room(kPlentyOfRoom);
  EXPECT_EQ(render(run(kGrowing[1])), render(run("SELECT 1000000")));
  EXPECT_EQ(render(run(kGrowing[5])), render(run("SELECT 1001001")));
}

TEST_F(StatementMemoryGuard, AStoppedStatementInATransactionLeavesItUsable) {
  ASSERT_EQ(outcome(run("BEGIN")), "ok");
  ASSERT_EQ(outcome(run("INSERT INTO t VALUES (5000, 'written before')")), "ok");
  (void)set_faked_memory_room(0);
  EXPECT_EQ(outcome(run(kGrowing[3])), kOutOfMemory);
  (void)set_faked_memory_room(std::nullopt);
  // A read changed nothing: the transaction goes on and commits.
  ASSERT_EQ(outcome(run("COMMIT")), "ok");
  EXPECT_EQ(render(run("SELECT s FROM t WHERE id = 5000")), render(run("SELECT 'written before'")));
}

}  // namespace
}  // namespace orvanta::sql::session::test::memory_guard
