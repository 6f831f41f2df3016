// A database file through a connection: what was committed is there after
// the engine is closed and the file opened again; the parallel scans, which
// read a file's pages through its descriptor, answer and fail as the general
// road does.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <fstream>

#include "core/scratch_dir.h"
#include "io/page_io.h"
#include "session_test_support.h"
#include "sql/select/fused/fused_plan.h"
#include "sql/select/aggregate/group_fold.h"
#include "sql_e2e_support.h"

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

// Columns and rows, or the error message, of `sql` on the general road (one
// thread, fused scans and folding off) or the fused roads on eight threads.
// Each road has its own text, so no cached result answers for the other.
std::string road_answer(Connection& connection, const std::string& sql, bool general) {
  std::string text;
  tbb::task_arena arena(general ? 1 : 8);
  arena.execute([&] {
    select::set_fused_scans_enabled(!general);
    select::set_row_folding_enabled(!general);
    auto result = connection.query(sql + (general ? " -- general" : " -- fused"));
    if (!result) {
      text = "error: " + result.error().message();
    } else {
      for (const std::string& c : result->columns) text += c + ",";
      for (const Row& row : result->rows) text += "\n" + row_text(row);
    }
  });
  select::set_fused_scans_enabled(true);
  select::set_row_folding_enabled(true);
  return text;
}

TEST(FileDatabase, ParallelScansOfAFileAnswerAndFailAsTheGeneralRoad) {
  const std::vector<std::string> statements = {
      "SELECT COUNT(*), SUM(id), MIN(s), MAX(g), AVG(g) FROM big",
      "SELECT g, COUNT(*), MAX(s) FROM big GROUP BY g",
      "SELECT id, g FROM big ORDER BY s DESC, id LIMIT 5",
  };
  orvanta::testing::ScratchDir dir;
  const std::string path = dir.file("scan.db");
  PageId leaf = kInvalidPageId;
  {
    auto db = file_db(path, true);
    ASSERT_TRUE(db);
    Connection connection = connect(db);
    ASSERT_TRUE(connection.execute("CREATE TABLE big (id INTEGER PRIMARY KEY, g INTEGER, s TEXT)"));
    // Keys out of order, as a load of shuffled rows stores them, and wide
    // rows: hundreds of leaf pages, enough for the parallel road.
    for (int batch = 0; batch < 14; ++batch) {
      std::string sql = "INSERT INTO big VALUES ";
      for (int i = 0; i < 1000; ++i) {
        const int id = ((batch * 1000 + i) * 7919) % 14000;
        sql += (i ? ", (" : "(") + std::to_string(id) + ", " + std::to_string(id % 37) + ", '" +
               std::string(150, static_cast<char>('a' + id % 26)) + std::to_string(id) + "')";
      }
      ASSERT_TRUE(connection.execute(sql));
    }
    auto read = db->txn_manager().begin_read();
    auto leaves = read->leaf_pages("big");
    ASSERT_TRUE(leaves);
    ASSERT_GE(leaves->size(), 256u);
    leaf = (*leaves)[leaves->size() / 2]->page_id();
    for (const std::string& sql : statements) {
      const std::string general = road_answer(connection, sql, true);
      EXPECT_EQ(general.rfind("error", 0), std::string::npos) << general;
      EXPECT_EQ(road_answer(connection, sql, false), general) << sql;
    }
  }
  {
    // One ciphertext byte of a leaf in the middle of the table changed on disk.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(PageIo::page_offset(leaf) + 100));
    char byte = 0;
    file.read(&byte, 1);
    byte = static_cast<char>(byte ^ 0x10);
    file.seekp(static_cast<std::streamoff>(PageIo::page_offset(leaf) + 100));
    file.write(&byte, 1);
    ASSERT_TRUE(file.good());
  }
  auto db = file_db(path, false);
  ASSERT_TRUE(db);
  Connection connection = connect(db);
  for (const std::string& sql : statements) {
    const std::string general = road_answer(connection, sql, true);
    EXPECT_EQ(general.rfind("error", 0), 0u) << general;
    EXPECT_EQ(road_answer(connection, sql, false), general) << sql;
  }
}

}  // namespace
}  // namespace orvanta::sql::session::test
