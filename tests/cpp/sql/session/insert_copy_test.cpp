// INSERT INTO t SELECT * FROM s between tables of one layout: which
// statements the bulk gate admits, the stored bytes the copy leaves, its
// batches and its errors; statements the gate refuses keep the table road's
// results (indexes, CHECKs, triggers, NOT NULL).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/frontend/parse_sql.h"
#include "sql/frontend/statement.h"
#include "sql/session/session.h"
#include "sql/write/insert_copy.h"
#include "general_road.h"
#include "sql_e2e_support.h"
#include "txn/write_txn.h"

namespace orvanta::sql::session::test::insert_copy {
namespace {

// Each test gets its own in-memory database and one connection. The usual path is script for
// setup, admitted to ask the gate, exec to run the statement, then rows or tree_bytes to compare
// what was stored.
class InsertCopy : public ::testing::Test {
 protected:
  InsertCopy() : db_(memory_db()), c_(connect(db_)) {}

  // A failed ASSERT returns from this helper only, so the calling test goes on and later checks
  // may fail as a consequence; look at the first failure.
  void script(const std::string& sql) {
    const ScriptOutcome done = c_.execute_script(sql);
    ASSERT_FALSE(done.error) << done.error->message() << "\n" << sql;
  }
  // Errors come back as their message text, so one string comparison covers success and failure:
  // "rows 3" for an INSERT of three rows, "ok" for a statement without a row count.
  std::string exec(const std::string& sql) {
    auto result = c_.execute(sql);
    if (!result) return result.error().message();
    if (const auto* count = result->as_rows_affected()) return "rows " + std::to_string(count->count);
    return "ok";
  }
  std::string rows(const std::string& sql) {
    auto result = c_.query(sql);
    if (!result) return result.error().message();
    std::string text;
    // Brackets keep row borders visible, so rows 1 and 2 give "[1][2]" and cannot be mistaken for
    // one row 12. An empty result gives an empty string, which differs from an error's message.
    for (const Row& row : result->rows) text += "[" + row_text(row) + "]";
    return text;
  }
  // Only parses the statement and asks the gate; nothing is executed. The answer depends on the
  // connection's current catalog, so the tables must be created first.
  bool admitted(const std::string& sql) {
    auto parsed = frontend::parse_statement(sql, false);
    EXPECT_TRUE(parsed) << sql;
    return write::bulk_copy_tables(c_.session_for_internal_use().catalog, *parsed->as<frontend::InsertStmt>())
        .has_value();
  }

  // Must stay declared before c_: members are initialized in declaration order, and the connection
  // is made from this database.
  std::shared_ptr<DatabaseCore> db_;
  Connection c_;
};

// The NOT NULL on n does not close the gate here because source and target both declare it. In the
// case table further down, a NOT NULL target over a nullable source is refused.
constexpr const char* kMixed =
    "(id INTEGER PRIMARY KEY, name TEXT, r REAL, ok BOOLEAN, d DATE, ts TIMESTAMP, j JSON, n INTEGER NOT NULL)";

TEST_F(InsertCopy, SameLayoutCopiesEveryStoredEntryByteForByte) {
  script(std::string("CREATE TABLE a ") + kMixed + "; CREATE TABLE b " + kMixed + "; CREATE TABLE c " + kMixed +
         ";"
         "INSERT INTO a VALUES (1, 'é', 1.5, TRUE, '2024-02-29', '2024-01-01 10:00:00', '{\"k\": [1]}', -7),"
         "  (2, NULL, NULL, NULL, NULL, NULL, NULL, 0), (-9, '', -0.0, FALSE, '1999-12-31', NULL, 'null', 5)");
  // Checked before running, because the table road could store the same rows and the test would
  // then pass without touching the bulk copy.
  ASSERT_TRUE(admitted("INSERT INTO b SELECT * FROM a"));
  EXPECT_EQ(exec("INSERT INTO b SELECT * FROM a"), "rows 3");
  EXPECT_EQ(tree_bytes(*db_, "b"), tree_bytes(*db_, "a"));
  // Every column named in order, qualified by the alias, is the same copy.
  const std::string listed = "INSERT INTO c (id, name, r, ok, d, ts, j, n) SELECT s.id, name, s.r, s.ok, s.d, s.ts, "
                             "s.j, S.N FROM a s";
  // The list mixes qualified, bare and upper-case names (s.id, name, S.N), so the gate has to
  // match columns by what they resolve to and not by their spelling.
  ASSERT_TRUE(admitted(listed));
  EXPECT_EQ(exec(listed), "rows 3");
  EXPECT_EQ(tree_bytes(*db_, "c"), tree_bytes(*db_, "a"));
  EXPECT_EQ(rows("SELECT * FROM c ORDER BY id"), rows("SELECT * FROM a ORDER BY id"));
}

// Rows 1 and 3 of a were stored before y was added, row 2 after it, so a holds rows of two shapes
// under one schema.
TEST_F(InsertCopy, OldRowsAndVectorCellsAreEncodedAgain) {
  script(
      "CREATE TABLE a (id INTEGER PRIMARY KEY, x INTEGER);"
      "INSERT INTO a VALUES (1, 5), (3, NULL);"
      "ALTER TABLE a ADD COLUMN y TEXT;"
      "INSERT INTO a VALUES (2, 6, 'seven');"
      "CREATE TABLE b (id INTEGER PRIMARY KEY, x INTEGER, y TEXT);"
      "CREATE TABLE expected (id INTEGER PRIMARY KEY, x INTEGER, y TEXT);"
      "INSERT INTO expected VALUES (1, 5, NULL), (2, 6, 'seven'), (3, NULL, NULL);"
      "CREATE TABLE va (id INTEGER PRIMARY KEY, v VECTOR(2));"
      "CREATE TABLE vb (id INTEGER PRIMARY KEY, v VECTOR(2));"
      "INSERT INTO va VALUES (1, '[1.5, -2]'::VECTOR(2)), (2, NULL);");
  ASSERT_TRUE(admitted("INSERT INTO b SELECT * FROM a"));
  EXPECT_EQ(exec("INSERT INTO b SELECT * FROM a"), "rows 3");
  // Guards the setup: if the trees were equal, a would hold no old-shape rows and the comparison
  // with expected would prove nothing about encoding them again.
  EXPECT_NE(tree_bytes(*db_, "b"), tree_bytes(*db_, "a"));
  EXPECT_EQ(tree_bytes(*db_, "b"), tree_bytes(*db_, "expected"));
  ASSERT_TRUE(admitted("INSERT INTO vb SELECT * FROM va"));
  EXPECT_EQ(exec("INSERT INTO vb SELECT * FROM va"), "rows 2");
  EXPECT_EQ(rows("SELECT * FROM vb ORDER BY id"), rows("SELECT * FROM va ORDER BY id"));
  EXPECT_EQ(tree_bytes(*db_, "vb"), tree_bytes(*db_, "va"));
}

// If the batch size changes, key 9000 must still fall after the first batch, or the clash no
// longer tests that finished batches are undone.
TEST_F(InsertCopy, ManyRowsCrossBatchesAndAPresentKeyKeepsNothing) {
  std::string seed = "INSERT INTO a VALUES (1, 'row 1')";
  for (int i = 2; i <= 10000; ++i) seed += ", (" + std::to_string(i) + ", 'row " + std::to_string(i) + "')";
  script(
      "CREATE TABLE a (id INTEGER PRIMARY KEY, t TEXT);"
      "CREATE TABLE b (id INTEGER PRIMARY KEY, t TEXT);"
      "CREATE TABLE c (id INTEGER PRIMARY KEY, t TEXT);"
      "INSERT INTO c VALUES (9000, 'taken');" + seed);
  EXPECT_EQ(exec("INSERT INTO b SELECT * FROM a"), "rows 10000");
  // The sum of 1 to 10000 is 10000 * 10001 / 2 = 50005000, so a row lost or doubled at a batch
  // border would show.
  EXPECT_EQ(rows("SELECT count(*), sum(id), min(id), max(id) FROM b"), "[10000|50005000|1|10000]");
  EXPECT_EQ(tree_bytes(*db_, "b"), tree_bytes(*db_, "a"));
  // The clash lies in the third batch; the statement's rollback takes the
  // first two back too.
  EXPECT_EQ(exec("INSERT INTO c SELECT * FROM a"), "duplicate primary key");
  EXPECT_EQ(rows("SELECT * FROM c"), "[9000|taken]");
}

TEST_F(InsertCopy, ShortStoredRowFailsTheCopy) {
  script(
      "CREATE TABLE a (id INTEGER PRIMARY KEY, x INTEGER);"
      "CREATE TABLE b (id INTEGER PRIMARY KEY, x INTEGER);"
      "INSERT INTO a VALUES (1, 1);");
  {
    // Writes below SQL, since an INSERT would encode a full row. The block ends with the commit,
    // so the copy that follows sees the short row.
    auto txn = db_->begin_write();
    ASSERT_TRUE(txn);
    KeyBuffer key;
    ASSERT_TRUE(encode_key_value(Value::integer(2), key));
    const std::uint8_t value[] = {0x01};
    ASSERT_TRUE((*txn)->table_insert("a", key, value));
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  }
  EXPECT_EQ(exec("INSERT INTO b SELECT * FROM a"), "invalid value: row data too short");
  // The intact row 1 sorts before the short row 2, so an empty b shows that the failure leaves no
  // part of the copy behind.
  EXPECT_EQ(rows("SELECT * FROM b"), "");
}

TEST_F(InsertCopy, TargetsNeedingRowWorkTakeTheTableRoad) {
  struct Case {
    // Appended to "CREATE TABLE b ", so it must start with the column list; further statements
    // follow after a semicolon.
    const char* target;  // the rest of CREATE TABLE b, then any further setup
    const char* statement;
    bool admitted;
    const char* outcome;
    const char* check;     // a query after the statement
    const char* expected;  // its rows
  };
  // The source holds (1, NULL) and (2, -1). NULL passes CHECK (x > 0) and -1 fails it, so a count
  // of 0 means row 1 was taken back. DEFAULT 7 does not replace a NULL that the source supplies.
  // Selecting x, id puts the NULL of row 1 into the key, hence the error on id. Into a REAL
  // column, -1 arrives as -1.0.
  const Case cases[] = {
      {"(id INTEGER PRIMARY KEY, x INTEGER)", "INSERT INTO b SELECT * FROM a", true, "rows 2",
       "SELECT * FROM b ORDER BY id", "[1|NULL][2|-1]"},
      {"(id INTEGER PRIMARY KEY, x INTEGER); CREATE INDEX bx ON b (x)", "INSERT INTO b SELECT * FROM a", false,
       "rows 2", "SELECT id FROM b WHERE x = -1", "[2]"},
      {"(id INTEGER PRIMARY KEY, x INTEGER CHECK (x > 0))", "INSERT INTO b SELECT * FROM a", false,
       "CHECK constraint failed: x", "SELECT count(*) FROM b", "[0]"},
      {"(id INTEGER PRIMARY KEY, x INTEGER, CHECK (x <> -1))", "INSERT INTO b SELECT * FROM a", false,
       "CHECK constraint failed: x <> -1", "SELECT count(*) FROM b", "[0]"},
      {"(id INTEGER PRIMARY KEY, x INTEGER); CREATE TABLE log (n INTEGER PRIMARY KEY);"
       "CREATE TRIGGER bt AFTER INSERT ON b BEGIN INSERT INTO log VALUES (NEW.id); END",
       "INSERT INTO b SELECT * FROM a", false, "rows 2", "SELECT n FROM log ORDER BY n", "[1][2]"},
      {"(id INTEGER PRIMARY KEY, x INTEGER DEFAULT 7)", "INSERT INTO b SELECT * FROM a", false, "rows 2",
       "SELECT * FROM b ORDER BY id", "[1|NULL][2|-1]"},
      {"(id INTEGER PRIMARY KEY, x INTEGER NOT NULL)", "INSERT INTO b SELECT * FROM a", false,
       "NOT NULL constraint failed: x", "SELECT count(*) FROM b", "[0]"},
      {"(id INTEGER PRIMARY KEY, x INTEGER)", "INSERT INTO b SELECT * FROM a WHERE id > 1", false, "rows 1",
       "SELECT * FROM b", "[2|-1]"},
      {"(id INTEGER PRIMARY KEY, x INTEGER)", "INSERT INTO b SELECT x, id FROM a", false,
       "NOT NULL constraint failed: id", "SELECT count(*) FROM b", "[0]"},
      {"(id INTEGER PRIMARY KEY, x INTEGER)", "INSERT INTO a SELECT * FROM a", false, "duplicate primary key",
       "SELECT count(*) FROM a", "[2]"},
      {"(id INTEGER PRIMARY KEY, x REAL)", "INSERT INTO b SELECT * FROM a", false, "rows 2",
       "SELECT * FROM b ORDER BY id", "[1|NULL][2|-1.0]"},
  };
  // A new database per case, because every case creates a and b again under the same names.
  for (const Case& c : cases) {
    auto db = memory_db();
    Connection connection = connect(db);
    const ScriptOutcome setup = connection.execute_script(
        std::string("CREATE TABLE a (id INTEGER PRIMARY KEY, x INTEGER); INSERT INTO a VALUES (1, NULL), (2, -1);"
                    "CREATE TABLE b ") +
        c.target);
    ASSERT_FALSE(setup.error) << setup.error->message() << ": " << c.target;
    auto parsed = frontend::parse_statement(c.statement, false);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(write::bulk_copy_tables(connection.session_for_internal_use().catalog,
                                      *parsed->as<frontend::InsertStmt>())
                  .has_value(),
              c.admitted)
        << c.target;
    auto done = connection.execute(c.statement);
    // Reads the row count directly, so each statement in the table must be one that reports
    // affected rows.
    std::string text = done ? "rows " + std::to_string(done->as_rows_affected()->count) : done.error().message();
    EXPECT_EQ(text, c.outcome) << c.target;
    auto checked = connection.query(c.check);
    ASSERT_TRUE(checked) << checked.error().message();
    std::string got;
    for (const Row& row : checked->rows) got += "[" + row_text(row) + "]";
    EXPECT_EQ(got, c.expected) << c.target;
  }
}

}  // namespace
}  // namespace orvanta::sql::session::test::insert_copy
