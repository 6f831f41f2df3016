// Fixture of the end-to-end SQL tests: a fresh in-memory database, one
// connection on it, and helpers that run SQL text and render what came back,
// so that each case reads as statement -> rows or statement -> exact message.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/read_budget.h"
#include "session_test_support.h"
#include "sql/session/session.h"
#include "txn/read_txn.h"

namespace orvanta::sql::session::test {

// One result row as text: each value as the engine displays it, joined by "|".
inline std::string row_text(const Row& row) {
  std::string text;
  for (std::size_t i = 0; i < row.size(); ++i) text += (i ? "|" : "") + row[i].to_display();
  return text;
}

// One table of cases: SQL text and what it must give — the rendered rows
// joined by ", " (empty for no rows), or the exact error message.
struct SqlCase {
  const char* sql;
  const char* expected;
};

// Tables several suites share: a(id, k) and b(id, k), keys with NULLs and
// keys without partners on either side.
inline constexpr std::string_view kKeyedPairTables =
    "CREATE TABLE a (id INTEGER PRIMARY KEY, k INTEGER);"
    "CREATE TABLE b (id INTEGER PRIMARY KEY, k INTEGER);"
    "INSERT INTO a VALUES (1, 1), (2, 2), (3, NULL), (4, 4);"
    "INSERT INTO b VALUES (10, 1), (11, 1), (12, 2), (13, NULL), (14, 5);";
// p(id, g, x) and q(id, g, v): groups with NULL members, for IN and NOT IN.
inline constexpr std::string_view kGroupedPairTables =
    "CREATE TABLE p (id INTEGER PRIMARY KEY, g INTEGER, x INTEGER);"
    "CREATE TABLE q (id INTEGER PRIMARY KEY, g INTEGER, v INTEGER);"
    "INSERT INTO p VALUES (1, 1, 1), (2, 1, 2), (3, 1, NULL), (4, 2, 2), (5, 3, NULL), (6, NULL, 1);"
    "INSERT INTO q VALUES (1, 1, 1), (2, 1, NULL), (3, 2, 1), (4, 2, 1);";

class SqlE2e : public ::testing::Test {
 protected:
  SqlE2e() : db_(memory_db()), connection_(connect(db_)) {}

  // Runs a setup script; any failure fails the test.
  void run(std::string_view script) {
    ScriptOutcome out = connection_.execute_script(script);
    ASSERT_FALSE(out.error) << out.error->message() << "\n in: " << script;
  }

  // The rows of a query as "a|b, c|d", or the error message.
  std::string rows(std::string_view sql, std::span<const Value> params = {}) {
    auto result = connection_.query(sql, params);
    if (!result) return result.error().message();
    std::string text;
    for (std::size_t i = 0; i < result->rows.size(); ++i) {
      text += (i ? ", " : "") + row_text(result->rows[i]);
    }
    return text;
  }

  // The output column names of a query joined by ",", or the error message.
  std::string columns(std::string_view sql) {
    auto result = connection_.query(sql);
    if (!result) return result.error().message();
    std::string text;
    for (std::size_t i = 0; i < result->columns.size(); ++i) text += (i ? "," : "") + result->columns[i];
    return text;
  }

  // "ok", the affected count as "n rows", or the error message of execute.
  std::string exec(std::string_view sql) {
    auto result = connection_.execute(sql);
    if (!result) return result.error().message();
    if (const auto* count = result->as_rows_affected()) return std::to_string(count->count) + " rows";
    return "ok";
  }

  // The bytes the storage materialises for a query: a fresh budget (1 MiB
  // per value) on a read-only transaction of its own charges every stored
  // value the query's scans read. The query must succeed.
  std::uint64_t read_bytes_charged(std::string_view sql) {
    auto budget = std::make_shared<ReadBudget>();
    budget->max_value = 1 << 20;
    budget->remaining = 1 << 30;
    EXPECT_EQ(exec("BEGIN READ ONLY"), "ok");
    ReadTxn* read = connection_.session_for_internal_use().txn.read();
    EXPECT_NE(read, nullptr);
    if (read != nullptr) read->read_budget = budget;
    auto result = connection_.query(sql);
    EXPECT_TRUE(result) << (result ? "" : result.error().message());
    EXPECT_EQ(exec("COMMIT"), "ok");
    return (std::uint64_t{1} << 30) - budget->remaining.load();
  }

  // Checks every case of a table against `rows`.
  void expect_rows(const std::vector<SqlCase>& cases) {
    for (const SqlCase& c : cases) EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
  }

  std::shared_ptr<DatabaseCore> db_;
  Connection connection_;
};

}  // namespace orvanta::sql::session::test
