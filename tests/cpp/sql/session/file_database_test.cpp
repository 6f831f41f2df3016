// A database file through a connection: what was committed is there after
// the engine is closed and the file opened again.
#include <gtest/gtest.h>

#include "core/scratch_dir.h"
#include "session_test_support.h"

namespace orvanta::sql::session::test {
namespace {

// The rows of notes read back with SELECT, in key order.
std::vector<RowText> selected_rows(Connection& connection) {
  std::vector<RowText> out;
  auto result = connection.query("SELECT id, body, score FROM notes ORDER BY id");
  EXPECT_TRUE(result) << result.error().message();
  if (!result) return out;
  for (const Row& row : result->rows) {
    RowText text;
    for (const Value& v : row) text += (text.empty() ? "" : "|") + v.to_display();
    out.push_back(std::move(text));
  }
  return out;
}

TEST(FileDatabase, CommittedRowsSurviveAReopen) {
  orvanta::testing::ScratchDir dir;
  const std::string path = dir.file("session.db");
  std::vector<RowText> before;
  {
    auto db = file_db(path, true);
    ASSERT_TRUE(db);
    Connection connection = connect(db);
    ASSERT_TRUE(connection.execute("CREATE TABLE notes (id INT PRIMARY KEY, body TEXT, score REAL)"));
    ASSERT_TRUE(connection.execute("INSERT INTO notes VALUES (1, 'first', 1.5)"));
    const std::vector<Value> params{Value::integer(2), Value::text("second"), Value::null()};
    ASSERT_TRUE(connection.execute_params("INSERT INTO notes VALUES ($1, $2, $3)", params));
    ASSERT_TRUE(connection.execute("BEGIN"));
    ASSERT_TRUE(connection.execute("INSERT INTO notes VALUES (3, 'rolled back', 0.0)"));
    ASSERT_TRUE(connection.execute("ROLLBACK"));
    before = selected_rows(connection);
    ASSERT_EQ(before, (std::vector<RowText>{"1|first|1.5", "2|second|NULL"}));
  }
  auto db = file_db(path, false);
  ASSERT_TRUE(db);
  Connection connection = connect(db);
  EXPECT_EQ(connection.tables(), std::vector<std::string>{"notes"});
  EXPECT_EQ(selected_rows(connection), before);
  EXPECT_EQ(outcome(connection.execute("INSERT INTO notes VALUES (1, 'again', 2.0)")), "duplicate primary key");
}

}  // namespace
}  // namespace orvanta::sql::session::test
