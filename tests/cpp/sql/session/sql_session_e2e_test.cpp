// The session's clock and statement cache seen through SELECT text.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

// Observes the session from outside, through the text now() returns and the connection's count of
// parses. Both tests compare values taken before and after a step, so their statements must stay
// in order.
class SqlSession : public SqlE2e {
 protected:
  // Gives the parses this one query added; 0 means the cached statement was used. A failed query
  // is reported but the difference is still returned.
  std::uint64_t parses_of(std::string_view sql, std::span<const Value> params = {}) {
    const std::uint64_t before = connection_.parse_count();
    auto result = connection_.query(sql, params);
    EXPECT_TRUE(result) << result.error().message();
    return connection_.parse_count() - before;
  }
};

TEST_F(SqlSession, NowIsTheTransactionStartInsideBeginAndPerStatementOutside) {
  // Without the wait, two clock reads could be equal and the inequality checks would fail by
  // chance.
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(3)); };
  ASSERT_EQ(exec("BEGIN"), "ok");
  const std::string first = rows("SELECT now()");
  pause();
  EXPECT_EQ(rows("SELECT now()"), first);
  EXPECT_NE(rows("SELECT statement_timestamp()"), first);
  ASSERT_EQ(exec("COMMIT"), "ok");
  const std::string outside = rows("SELECT now()");
  pause();
  EXPECT_NE(rows("SELECT now()"), outside);
  EXPECT_NE(outside, first);
}

TEST_F(SqlSession, SelectTextIsParsedOnceAndRebound) {
  run("CREATE TABLE t (id INT PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'a'), (2, 'b')");
  const std::vector<Value> one{Value::integer(1)};
  const std::vector<Value> two{Value::integer(2)};
  constexpr const char* kLookup = "SELECT v FROM t WHERE id = $1";
  EXPECT_EQ(parses_of(kLookup, one), 1u);
  // Another parameter value must not cause a new parse; the two queries below check that each run
  // answers for its own value.
  EXPECT_EQ(parses_of(kLookup, two), 0u);
  EXPECT_EQ(rows(kLookup, two), "b");
  EXPECT_EQ(rows(kLookup, one), "a");
  // A schema change: the cached statement runs against the new catalog.
  run("CREATE TABLE u (a INT PRIMARY KEY)");
  EXPECT_EQ(rows(kLookup, two), "b");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM u"), "0");
}

}  // namespace
}  // namespace orvanta::sql::session::test
