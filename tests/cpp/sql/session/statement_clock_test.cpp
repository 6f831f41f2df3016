// The per-statement clock: inside an explicit transaction every statement
// sees the transaction's start as now(); outside, each statement its own.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "session_test_support.h"

namespace orvanta::sql::session::test {
namespace {

class StatementClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(connection.execute(
        "CREATE TABLE clocks (a INT PRIMARY KEY, now_at TIMESTAMP, statement_at TIMESTAMP)"));
  }
  void insert(int a) {
    // Apart by more than the clocks' microsecond resolution.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::vector<Value> params{Value::integer(a)};
    ASSERT_TRUE(connection.execute_params(
        "INSERT INTO clocks VALUES ($1, now(), statement_timestamp())", params));
  }
  // (now(), statement_timestamp()) of each row as stored.
  std::vector<std::pair<std::string, std::string>> clocks() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const RowText& row : stored_rows(*db, connection, "clocks")) {
      const std::size_t first = row.find('|');
      const std::size_t second = row.find('|', first + 1);
      out.emplace_back(row.substr(first + 1, second - first - 1), row.substr(second + 1));
    }
    return out;
  }

  std::shared_ptr<DatabaseCore> db = memory_db();
  Connection connection = connect(db);
};

TEST_F(StatementClockTest, OutsideATransactionEachStatementHasItsOwnNow) {
  insert(1);
  insert(2);
  const auto rows = clocks();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].first, rows[1].first);
  EXPECT_EQ(rows[0].first, rows[0].second);  // transaction and statement start together
}

TEST_F(StatementClockTest, InsideBeginEveryStatementSeesTheStartOfTheTransaction) {
  ASSERT_TRUE(connection.execute("BEGIN"));
  insert(1);
  insert(2);
  ASSERT_TRUE(connection.execute("COMMIT"));
  insert(3);
  const auto rows = clocks();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].first, rows[1].first);    // now(): the BEGIN time
  EXPECT_NE(rows[0].second, rows[1].second);  // statement_timestamp(): each its own
  EXPECT_NE(rows[1].first, rows[2].first);    // after COMMIT a new clock
}

// Compiled UPDATE and DELETE by key, repeated so the cached plan runs them:
// time-free runs first, then ones that read now() in SET and WHERE, all
// seeing the transaction's start.
TEST_F(StatementClockTest, CompiledKeyedWritesSeeTheTransactionsNow) {
  ASSERT_TRUE(connection.execute("CREATE TABLE counters (id INT PRIMARY KEY, v INT)"));
  ASSERT_TRUE(connection.execute("INSERT INTO counters VALUES (1, 0), (2, 0)"));
  ASSERT_TRUE(connection.execute("BEGIN"));
  insert(1);
  insert(2);
  for (const int a : {1, 2, 1, 99}) {
    const std::vector<Value> params{Value::integer(a)};
    // Clock-free: the plans run without the clock cells.
    ASSERT_TRUE(connection.execute_params("UPDATE counters SET v = v + 1 WHERE id = $1", params));
    ASSERT_TRUE(connection.execute_params("UPDATE clocks SET statement_at = statement_at WHERE a = $1", params));
    const std::vector<Value> absent{Value::integer(a + 100)};
    ASSERT_TRUE(connection.execute_params("DELETE FROM counters WHERE id = $1", absent));
    ASSERT_TRUE(connection.execute_params("DELETE FROM clocks WHERE a = $1", absent));
  }
  for (const int a : {2, 2, 2}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::vector<Value> params{Value::integer(a)};
    ASSERT_TRUE(connection.execute_params("UPDATE clocks SET now_at = now() WHERE a = $1", params));
    ASSERT_TRUE(connection.execute_params("DELETE FROM clocks WHERE a = $1 AND now_at <> now()", params));
  }
  ASSERT_TRUE(connection.execute("COMMIT"));
  const auto rows = clocks();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].first, rows[1].first);
  EXPECT_EQ(stored_rows(*db, connection, "counters"), (std::vector<RowText>{"1|2", "2|1"}));
}

}  // namespace
}  // namespace orvanta::sql::session::test
