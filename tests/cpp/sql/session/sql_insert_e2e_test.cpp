// INSERT as SQL text through a connection: each constraint's exact error,
// what a failed statement leaves behind, RETURNING and INSERT ... SELECT.
#include <gtest/gtest.h>

#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

// Drives INSERT statements, along with a few UPDATE and DELETE ones, against a database that the
// fixture builds anew for each test, so keys and table names can repeat between tests. Setup goes
// through `run`, which must succeed. The statements under test mostly go through `exec`, which
// turns a refusal into its message text, so errors and counts are compared as plain strings. Reads
// with `rows` then show what the tables really hold after a success or a refusal.
class SqlInsert : public SqlE2e {};

TEST_F(SqlInsert, ConstraintErrors) {
  // `p` comes first because `t.f` refers to it. The seeded row supplies the values that later
  // cases collide with: key 1 and unique text 'one'.
  run("CREATE TABLE p (id INT PRIMARY KEY);"
      "INSERT INTO p VALUES (1);"
      "CREATE TABLE t (a INT PRIMARY KEY, b TEXT NOT NULL, c INT CHECK (c > 0), u TEXT UNIQUE,"
      " f INT REFERENCES p (id), g INT GENERATED ALWAYS AS (a * 2) VIRTUAL, CHECK (c < 100));"
      "INSERT INTO t (a, b, c, u, f) VALUES (1, 'x', 1, 'one', 1)");
  // Most cases reuse key 2, so a row wrongly kept by one case would change the answer of a later
  // one. The two CHECK forms report differently: 0 breaks the column's check and names the column,
  // while 100 passes that one and breaks the table's check, which is quoted as an expression.
  const std::vector<SqlCase> cases = {
      {"INSERT INTO t (a, b) VALUES (2, NULL)", "NOT NULL constraint failed: b"},
      {"INSERT INTO t (a, c) VALUES (2, 5)", "NOT NULL constraint failed: b"},
      {"INSERT INTO t (a, b, c) VALUES (2, 'y', 0)", "CHECK constraint failed: c"},
      {"INSERT INTO t (a, b, c) VALUES (2, 'y', 100)", "CHECK constraint failed: c < 100"},
      {"INSERT INTO t (a, b) VALUES (1, 'y')", "duplicate primary key"},
      {"INSERT INTO t (a, b, u) VALUES (2, 'y', 'one')", "unique constraint violated on index '__uq_t_0'"},
      {"INSERT INTO t (a, b, f) VALUES (2, 'y', 9)", "FOREIGN KEY constraint violated: p"},
      {"INSERT INTO t (a, b, g) VALUES (2, 'y', 4)", "cannot insert into generated column 'g'"},
      {"INSERT INTO p VALUES (2, 3)", "invalid value: expected 1 values, got 2"},
      {"INSERT INTO t (a, b) VALUES (2, 'y', 3)", "invalid value: expected 2 values, got 3"},
      {"INSERT INTO missing VALUES (1)", "table 'missing' not found"},
      {"INSERT INTO t (a, b, nope) VALUES (2, 'y', 1)", "column 'nope' not found"},
  };
  for (const SqlCase& c : cases) EXPECT_EQ(exec(c.sql), c.expected) << c.sql;
  // Nothing of the failed statements was kept; NULL unique values and a NULL
  // foreign key are allowed, and the generated column reads back.
  EXPECT_EQ(exec("INSERT INTO t (a, b) VALUES (2, 'y'), (3, 'z')"), "2 rows");
  // `g` is worked out from `a`, so keys 1, 2 and 3 read back as 2, 4 and 6.
  EXPECT_EQ(rows("SELECT a, u, f, g FROM t ORDER BY a"), "1|one|1|2, 2|NULL|NULL|4, 3|NULL|NULL|6");
}

TEST_F(SqlInsert, TextKeySizeLimit) {
  run("CREATE TABLE k (s TEXT PRIMARY KEY)");
  // The two lengths straddle the limit exactly: encoding adds two bytes here, so 2046 characters
  // make 2048, which fits, and 2047 make 2049.
  const std::vector<Value> fits{Value::text(std::string(2046, 'k'))};
  EXPECT_EQ(outcome(connection_.execute_params("INSERT INTO k VALUES ($1)", fits)), "ok");
  const std::vector<Value> too_big{Value::text(std::string(2047, 'k'))};
  EXPECT_EQ(outcome(connection_.execute_params("INSERT INTO k VALUES ($1)", too_big)),
            "key too large: encoded size 2049 exceeds limit 2048");
  EXPECT_EQ(rows("SELECT length(s) FROM k"), "2046");
}

TEST_F(SqlInsert, ReturningAndCounts) {
  run("CREATE TABLE t (a INT PRIMARY KEY, b TEXT)");
  EXPECT_EQ(exec("INSERT INTO t VALUES (1, 'x'), (2, 'y')"), "2 rows");
  auto returned = connection_.query("INSERT INTO t VALUES (3, 'z') RETURNING a * 10, b AS label, *");
  ASSERT_TRUE(returned) << returned.error().message();
  // An expression without an alias is named by its own text, and the star expands to the table's
  // columns in declared order.
  EXPECT_EQ(returned->columns, (std::vector<std::string>{"a * 10", "label", "a", "b"}));
  ASSERT_EQ(returned->rows.size(), 1u);
  EXPECT_EQ(row_text(returned->rows[0]), "30|z|3|z");
  // Without RETURNING, `query` still yields a result set: one row holding the count.
  auto counted = connection_.query("INSERT INTO t VALUES (4, 'w')");
  ASSERT_TRUE(counted) << counted.error().message();
  EXPECT_EQ(counted->columns, std::vector<std::string>{"rows_affected"});
  EXPECT_EQ(row_text(counted->rows.at(0)), "1");
}

TEST_F(SqlInsert, InsertSelect) {
  run("CREATE TABLE a (id INT PRIMARY KEY, v TEXT); INSERT INTO a VALUES (1,'x'),(2,'y');"
      "CREATE TABLE b (id INT PRIMARY KEY, v TEXT)");
  // The source is also the target, and its copied keys 1 and 2 already exist.
  EXPECT_EQ(exec("INSERT INTO a SELECT * FROM a"), "duplicate primary key");
  EXPECT_EQ(rows("SELECT * FROM a ORDER BY id"), "1|x, 2|y");
  // Only id 2 passes the filter, giving 12 and 'Y'.
  EXPECT_EQ(exec("INSERT INTO b SELECT id + 10, upper(v) FROM a WHERE id > 1"), "1 rows");
  // Values pair with the column list by position, so the reversed list must still put 1 in `id`
  // and 'x' in `v`.
  EXPECT_EQ(exec("INSERT INTO b (v, id) SELECT v, id FROM a ORDER BY id LIMIT 1"), "1 rows");
  EXPECT_EQ(rows("SELECT * FROM b ORDER BY id"), "1|x, 12|Y");
  EXPECT_EQ(exec("INSERT INTO b SELECT id FROM a"), "invalid value: INSERT ... SELECT column count mismatch: expected 2, got 1");
}

TEST_F(SqlInsert, FailedUniqueInsertLeavesTheOldIndexEntry) {
  run("CREATE TABLE t (a INT PRIMARY KEY, u TEXT UNIQUE); INSERT INTO t VALUES (1, 'one')");
  // The unique check follows the row write, so the failed statement has
  // written and the transaction must be rolled back.
  ASSERT_EQ(exec("BEGIN"), "ok");
  EXPECT_EQ(exec("INSERT INTO t VALUES (2, 'one')"), "unique constraint violated on index '__uq_t_0'");
  EXPECT_EQ(rows("SELECT a FROM t WHERE u = 'one'"),
            "storage error: write transaction cannot be committed because an earlier mutation failed; roll it back");
  ASSERT_EQ(exec("ROLLBACK"), "ok");
  // Looking up by the unique value shows that the entry for 'one' still leads to row 1 after the
  // rollback; the count shows that row 2 is gone.
  EXPECT_EQ(rows("SELECT a FROM t WHERE u = 'one'"), "1");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM t"), "1");
}

TEST_F(SqlInsert, DefaultsAndTypeAffinity) {
  run("CREATE TABLE t (a INT PRIMARY KEY, b TEXT DEFAULT 'd', c REAL, d INT DEFAULT 7)");
  // The integer 2 goes into a REAL column and must read back as 2.0, with `b` and `d` filled from
  // their defaults.
  EXPECT_EQ(exec("INSERT INTO t (a, c) VALUES (1, 2)"), "1 rows");
  EXPECT_EQ(exec("INSERT INTO t (a, c, d) VALUES (2, 2.5, DEFAULT)"), "unsupported: DEFAULT in VALUES");
  EXPECT_EQ(exec("INSERT INTO t (a, c) VALUES (2, 2.5)"), "1 rows");
  EXPECT_EQ(exec("INSERT INTO t DEFAULT VALUES"), "parse error: INSERT requires VALUES or SELECT");
  EXPECT_EQ(rows("SELECT a, b, c, d, typeof(c) FROM t ORDER BY a"), "1|d|2.0|7|real, 2|d|2.5|7|real");
}

// A RETURNING name that resolves nowhere fails before the first row is
// written: inside a transaction the statement leaves no row and no block
// behind, and the transaction goes on.
TEST_F(SqlInsert, ReturningNamesAreResolvedBeforeAnyRowIsWritten) {
  // The trigger makes early writes visible: a row that got as far as its BEFORE INSERT step would
  // leave its id in `log`. The seeded rows fire it too, so `log` starts with 1 and 2.
  run("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER);"
      "CREATE TABLE log (id INTEGER PRIMARY KEY, n INTEGER);"
      "CREATE TRIGGER count_rows BEFORE INSERT ON t FOR EACH ROW BEGIN "
      "INSERT INTO log VALUES (NEW.id, 1); END;"
      "INSERT INTO t VALUES (1, 1), (2, 1)");
  run("BEGIN");
  // All cases share the open transaction, so a refusal that came after a write would spoil the
  // statements that follow. A table qualifier stays in the message, whereas `new.` and `old.` are
  // dropped.
  const SqlCase cases[] = {
      {"INSERT INTO t VALUES (10, 1), (11, 1) RETURNING id, nope", "column 'nope' not found"},
      {"INSERT INTO t SELECT id + 20, g FROM t RETURNING g + Nope", "column 'nope' not found"},
      {"INSERT INTO t VALUES (12, 1) ON CONFLICT (id) DO NOTHING RETURNING new.nope", "column 'nope' not found"},
      {"UPDATE t SET g = 5 RETURNING t.nope", "column 't.nope' not found"},
      {"UPDATE t SET g = 5 WHERE id = 1 RETURNING old.nope, id", "column 'nope' not found"},
      {"DELETE FROM t RETURNING x.id", "column 'x.id' not found"},
      {"DELETE FROM t WHERE id = 2 RETURNING abs(nope)", "column 'nope' not found"},
  };
  for (const SqlCase& c : cases) EXPECT_EQ(exec(c.sql), c.expected) << c.sql;
  EXPECT_EQ(exec("INSERT INTO t VALUES (3, 2)"), "1 rows");
  run("COMMIT");
  // `g` is still 1 in the seeded rows and both survive, so neither the UPDATE nor the DELETE cases
  // took effect.
  EXPECT_EQ(rows("SELECT id, g FROM t ORDER BY id"), "1|1, 2|1, 3|2");
  EXPECT_EQ(rows("SELECT id FROM log ORDER BY id"), "1, 2, 3");
  // Names that resolve still project the written rows.
  EXPECT_EQ(rows("INSERT INTO t VALUES (4, 2) RETURNING new.id, T.g, *"), "4|2|4|2");
}

}  // namespace
}  // namespace orvanta::sql::session::test
