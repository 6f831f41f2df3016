// UPDATE and DELETE as SQL text through a connection: WHERE truth, SET
// semantics, RETURNING, constraint and index upkeep, foreign-key actions,
// the whole-table DELETE, and failures inside an explicit transaction.
#include <gtest/gtest.h>

#include <string>

#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

// Runs UPDATE and DELETE statements on small tables and compares the row count or error text, the
// returned rows and the table content afterwards. Each test creates its own tables, and the
// statements in it build on one another, so their order matters. A refused statement is often
// followed by a read showing that neither the rows nor the lookups by key have changed. The later
// fixtures set up a parent with its children, or one table that refers to itself, to follow
// foreign-key actions from row to row.
class SqlUpdateDelete : public SqlE2e {};

// The same answers with and without a secondary index on the table: the
// indexed table takes the general road, the bare one the single-pass one.
class SqlUpdateRoads : public SqlE2e, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    const std::string unique = GetParam() ? ", CONSTRAINT ua UNIQUE (a)" : "";
    run("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, n INTEGER NOT NULL DEFAULT 0, "
        "g INTEGER GENERATED ALWAYS AS (a + 1) STORED" + unique + ");"
        "INSERT INTO t (id, a, b) VALUES (1, 10, 100), (2, 20, 200), (3, 30, 300)");
  }
};

// Right-hand sides read the row as it was before the statement. Row 1 holds a = 10 and b = 100, so
// the swap gives 100 and 10, and g follows the new a as 101. Assigning one column after the other
// would leave both at 100.
TEST_P(SqlUpdateRoads, SetSemanticsAndErrors) {
  EXPECT_EQ(exec("UPDATE t SET a = b, b = a"), "3 rows");
  EXPECT_EQ(rows("SELECT id, a, b, g FROM t"), "1|100|10|101, 2|200|20|201, 3|300|30|301");
  // Shifting the keys by one would end with the distinct keys 2, 3 and 4, yet it fails, because
  // row 1 meets key 2 while row 2 still holds it. Uniqueness is enforced during the statement, not
  // on its final state.
  const std::vector<SqlCase> failures = {
      {"UPDATE t SET id = id + 1", "duplicate primary key"},
      {"UPDATE t SET n = NULL", "NOT NULL constraint failed: n"},
      {"UPDATE t SET g = 1", "cannot update generated column 'g'"},
      {"UPDATE t SET missing = 1", "column 'missing' not found"},
      {"UPDATE t SET a = 1 RETURNING (SELECT 1)", "unsupported: subqueries in RETURNING"},
  };
  for (const SqlCase& c : failures) EXPECT_EQ(exec(c.sql), c.expected) << c.sql;
  EXPECT_EQ(rows("SELECT id, a, b, n, g FROM t"), "1|100|10|0|101, 2|200|20|0|201, 3|300|30|0|301");
}

// Among the constants tried, NULL, FALSE and the integer 0 reject every row, while a text and even
// the real 0.0 accept all three.
TEST_P(SqlUpdateRoads, WhereTruth) {
  const std::vector<SqlCase> cases = {
      {"UPDATE t SET n = n + 1 WHERE 'x'", "3 rows"},   {"UPDATE t SET n = n + 1 WHERE 0.0", "3 rows"},
      {"UPDATE t SET n = n + 1 WHERE NULL", "0 rows"},  {"UPDATE t SET n = n + 1 WHERE 0", "0 rows"},
      {"UPDATE t SET n = n + 1 WHERE FALSE", "0 rows"}, {"UPDATE t SET n = n + 1 WHERE a > 15", "2 rows"},
      {"UPDATE t SET n = n + 1 WHERE id = 2", "1 rows"}, {"UPDATE t SET n = n + 1 WHERE id = 9", "0 rows"},
  };
  for (const SqlCase& c : cases) EXPECT_EQ(exec(c.sql), c.expected) << c.sql;
  // Each row was hit by the text and the 0.0 case, rows 2 and 3 again by a > 15, and row 2 once
  // more by id = 2. A new case that matches rows changes these counts.
  EXPECT_EQ(rows("SELECT id, n FROM t"), "1|2, 2|4, 3|3");
}

INSTANTIATE_TEST_SUITE_P(BareAndIndexed, SqlUpdateRoads, ::testing::Bool());

TEST_F(SqlUpdateDelete, Returning) {
  run("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER);"
      "INSERT INTO t VALUES (1, 10), (2, 20), (3, 30)");
  EXPECT_EQ(columns("UPDATE t SET n = n * 2 WHERE id < 3 RETURNING id, n + 1"), "id,n + 1");
  EXPECT_EQ(rows("SELECT * FROM t"), "1|20, 2|40, 3|30");
  EXPECT_EQ(rows("UPDATE t SET n = 0 WHERE id = 3 RETURNING old.n, new.n"), "30|0");
  EXPECT_EQ(rows("DELETE FROM t WHERE id >= 2 RETURNING *"), "2|40, 3|0");
  EXPECT_EQ(rows("DELETE FROM t RETURNING *"), "1|20");
  EXPECT_EQ(rows("DELETE FROM t RETURNING *"), "");
}

TEST_F(SqlUpdateDelete, KeyRangeWalkAndGeneratedColumns) {
  run("CREATE TABLE r (id INTEGER PRIMARY KEY, n INTEGER NOT NULL)");
  std::string values;
  for (int i = 1; i <= 30; ++i) values += (i > 1 ? ", (" : "(") + std::to_string(i) + ", 0)";
  run("INSERT INTO r VALUES " + values);
  // The walk starts at key 10, which the lower bound leaves out.
  EXPECT_EQ(exec("UPDATE r SET n = n + 1 WHERE id > 10 AND id <= 20"), "10 rows");
  EXPECT_EQ(rows("SELECT min(id), max(id), count(*) FROM r WHERE n = 1"), "11|20|10");
  EXPECT_EQ(exec("UPDATE r SET n = n * 3 WHERE id = 15"), "1 rows");
  EXPECT_EQ(exec("UPDATE r SET n = 7 WHERE id = 31"), "0 rows");
  EXPECT_EQ(rows("SELECT sum(n) FROM r"), "12");

  // A SET value read from a VIRTUAL column is its computed value; a STORED
  // column follows the new values.
  run("CREATE TABLE v (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, "
      "w INTEGER GENERATED ALWAYS AS (a * 2) VIRTUAL, s INTEGER GENERATED ALWAYS AS (b + 1) STORED);"
      "INSERT INTO v (id, a, b) VALUES (1, 5, 0), (2, 7, 0)");
  EXPECT_EQ(exec("UPDATE v SET b = w"), "2 rows");
  // The condition uses the computed w: 10 fails and 14 passes. Row 2 then has a = 8 and w = 16,
  // while s stays at 15 because b did not change.
  EXPECT_EQ(exec("UPDATE v SET a = a + 1 WHERE w > 12"), "1 rows");
  EXPECT_EQ(rows("SELECT * FROM v"), "1|5|10|10|11, 2|8|14|16|15");
}

TEST_F(SqlUpdateDelete, UniqueIndexKeepsFindingItsRows) {
  run("CREATE TABLE u (id INTEGER PRIMARY KEY, k INTEGER, CONSTRAINT uk UNIQUE (k));"
      "INSERT INTO u VALUES (1, NULL), (2, NULL), (3, 3)");
  // NULL keys do not collide, so rows 1 and 2 can both hold one. Here row 1 takes 7 and row 2 then
  // collides with it. The two reads that follow show row 1 back at NULL and key 3 still leading to
  // its row.
  EXPECT_EQ(exec("UPDATE u SET k = 7"), "unique constraint violated on index 'uk'");
  EXPECT_EQ(rows("SELECT id FROM u WHERE k = 3"), "3");
  EXPECT_EQ(rows("SELECT id FROM u WHERE k IS NULL"), "1, 2");
  // Moving a key frees the old entry and takes the new one.
  EXPECT_EQ(exec("UPDATE u SET k = 4 WHERE id = 3"), "1 rows");
  EXPECT_EQ(rows("SELECT id FROM u WHERE k = 3"), "");
  EXPECT_EQ(rows("SELECT id FROM u WHERE k = 4"), "3");
  EXPECT_EQ(exec("INSERT INTO u VALUES (4, 3)"), "1 rows");
  EXPECT_EQ(exec("UPDATE u SET id = 10 WHERE id = 4"), "1 rows");
  EXPECT_EQ(rows("SELECT id FROM u WHERE k = 3"), "10");
  EXPECT_EQ(exec("DELETE FROM u WHERE k = 3"), "1 rows");
  EXPECT_EQ(rows("SELECT id FROM u"), "1, 2, 3");
}

// Inserting k = 1 under a new id works only if the delete cleared the unique index along with the
// rows. A leftover entry would refuse the insert or lead the lookup to row 1.
TEST_F(SqlUpdateDelete, DeleteWithoutWhereEmptiesIndexes) {
  run("CREATE TABLE u (id INTEGER PRIMARY KEY, k INTEGER UNIQUE);"
      "INSERT INTO u VALUES (1, 1), (2, 2)");
  EXPECT_EQ(exec("DELETE FROM u"), "2 rows");
  EXPECT_EQ(exec("INSERT INTO u VALUES (3, 1)"), "1 rows");
  EXPECT_EQ(rows("SELECT id FROM u WHERE k = 1"), "3");
  // With a child table every row takes the row road and its actions.
  run("CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES u (id) ON DELETE CASCADE);"
      "INSERT INTO c VALUES (1, 3)");
  EXPECT_EQ(exec("DELETE FROM u"), "1 rows");
  EXPECT_EQ(rows("SELECT count(*) FROM c"), "0");
}

// p(id) with rows 1 and 2; c(id, pid) referencing p under the given action.
class SqlForeignKeyActions : public SqlE2e {
 protected:
  // An empty actions string leaves the default action in force. The text in pid_extra lands
  // between the column type and REFERENCES, so it must bring its own leading space, as in "
  // DEFAULT 9".
  void make(const std::string& actions, const std::string& pid_extra = "") {
    run("CREATE TABLE p (id INTEGER PRIMARY KEY);"
        "CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER" + pid_extra + " REFERENCES p (id) " + actions + ");"
        "INSERT INTO p VALUES (1), (2);"
        "INSERT INTO c VALUES (10, 1), (11, 1), (12, 2)");
  }
};

TEST_F(SqlForeignKeyActions, Cascade) {
  make("ON UPDATE CASCADE ON DELETE CASCADE");
  EXPECT_EQ(exec("UPDATE p SET id = 5 WHERE id = 1"), "1 rows");
  EXPECT_EQ(rows("SELECT id, pid FROM c"), "10|5, 11|5, 12|2");
  EXPECT_EQ(exec("DELETE FROM p WHERE id = 5"), "1 rows");
  EXPECT_EQ(rows("SELECT id, pid FROM c"), "12|2");
  EXPECT_EQ(rows("SELECT id FROM c WHERE pid = 2"), "12");
  // Every child row references the deleted parent: the child's trees empty
  // at once and take new rows again.
  run("INSERT INTO c VALUES (13, 2)");
  EXPECT_EQ(exec("DELETE FROM p WHERE id = 2"), "1 rows");
  EXPECT_EQ(rows("SELECT count(*) FROM c"), "0");
  run("INSERT INTO p VALUES (3); INSERT INTO c VALUES (12, 3)");
  EXPECT_EQ(rows("SELECT id FROM c WHERE pid = 3"), "12");
}

// RESTRICT reacts to a real key change only: setting id to itself touches both referenced parents
// and still succeeds. The error names the child table as well as the parent.
TEST_F(SqlForeignKeyActions, Restrict) {
  make("ON UPDATE RESTRICT ON DELETE RESTRICT");
  const std::vector<SqlCase> cases = {
      {"DELETE FROM p WHERE id = 1", "FOREIGN KEY constraint violated: cannot change 'p': referenced by 'c'"},
      {"UPDATE p SET id = 7 WHERE id = 2", "FOREIGN KEY constraint violated: cannot change 'p': referenced by 'c'"},
      {"UPDATE p SET id = id", "2 rows"},
  };
  for (const SqlCase& c : cases) EXPECT_EQ(exec(c.sql), c.expected) << c.sql;
  EXPECT_EQ(rows("SELECT id FROM p"), "1, 2");
}

TEST_F(SqlForeignKeyActions, NoActionChecksAtStatementEnd) {
  make("");
  EXPECT_EQ(exec("DELETE FROM p WHERE id = 2"), "FOREIGN KEY constraint violated: p");
  EXPECT_EQ(exec("UPDATE p SET id = id"), "2 rows");
  EXPECT_EQ(exec("UPDATE p SET id = 3 WHERE id = 2"), "FOREIGN KEY constraint violated: p");
  EXPECT_EQ(exec("DELETE FROM c WHERE pid = 2"), "1 rows");
  EXPECT_EQ(exec("DELETE FROM p WHERE id = 2"), "1 rows");
  EXPECT_EQ(rows("SELECT id FROM p"), "1");
}

// The column pid has no DEFAULT clause, so SET DEFAULT writes NULL too. Row 12 loses its parent
// through the delete, rows 10 and 11 through the key update.
TEST_F(SqlForeignKeyActions, SetNullAndSetDefault) {
  make("ON DELETE SET NULL ON UPDATE SET DEFAULT");
  EXPECT_EQ(exec("DELETE FROM p WHERE id = 2"), "1 rows");
  EXPECT_EQ(exec("UPDATE p SET id = 4 WHERE id = 1"), "1 rows");
  EXPECT_EQ(rows("SELECT id, pid FROM c"), "10|NULL, 11|NULL, 12|NULL");
}

TEST_F(SqlForeignKeyActions, SetDefaultNeedsItsParent) {
  make("ON UPDATE SET DEFAULT", " DEFAULT 9");
  EXPECT_EQ(exec("UPDATE p SET id = 4 WHERE id = 1"), "FOREIGN KEY constraint violated: p");
  run("INSERT INTO p VALUES (9)");
  EXPECT_EQ(exec("UPDATE p SET id = 4 WHERE id = 1"), "1 rows");
  EXPECT_EQ(rows("SELECT id, pid FROM c"), "10|9, 11|9, 12|2");
}

// Table r becomes a child of p after c and blocks the delete even though c would cascade. Dropping
// r must also take it out of what p checks, or the second delete would fail the same way.
TEST_F(SqlForeignKeyActions, ChildTablesFollowCreateAndDrop) {
  make("ON DELETE CASCADE");
  run("CREATE TABLE r (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p (id) ON DELETE RESTRICT);"
      "INSERT INTO r VALUES (1, 1)");
  EXPECT_EQ(exec("DELETE FROM p WHERE id = 1"), "FOREIGN KEY constraint violated: cannot change 'p': referenced by 'r'");
  run("DROP TABLE r");
  EXPECT_EQ(exec("DELETE FROM p WHERE id = 1"), "1 rows");
  EXPECT_EQ(rows("SELECT id FROM c"), "12");
}

TEST_F(SqlForeignKeyActions, CollatedKeyFindsEverySpellingOfItsChildren) {
  run("CREATE TABLE p (k TEXT COLLATE NOCASE PRIMARY KEY);"
      "CREATE TABLE c (id INTEGER PRIMARY KEY, pk TEXT REFERENCES p (k) ON DELETE CASCADE ON UPDATE CASCADE);"
      "INSERT INTO p VALUES ('ABC'), ('x');"
      "INSERT INTO c VALUES (1, 'abc'), (2, 'Abc'), (3, 'x')");
  // Equal under the key's collation: no change for the children to follow.
  EXPECT_EQ(exec("UPDATE p SET k = 'abc' WHERE k = 'ABC'"), "1 rows");
  EXPECT_EQ(rows("SELECT id, pk FROM c"), "1|abc, 2|Abc, 3|x");
  EXPECT_EQ(exec("UPDATE p SET k = 'Q' WHERE k = 'abc'"), "1 rows");
  EXPECT_EQ(rows("SELECT id, pk FROM c"), "1|Q, 2|Q, 3|x");
  EXPECT_EQ(exec("DELETE FROM p WHERE k = 'q'"), "1 rows");
  EXPECT_EQ(rows("SELECT id, pk FROM c"), "3|x");
}

// s(id, parent) referencing itself.
class SqlSelfReference : public SqlE2e {
 protected:
  void make(const std::string& action) {
    run("CREATE TABLE s (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES s (id) " + action + ")");
  }
};

// Deleting 1 cascades to 2 and on to 3, so both are gone before their own turn comes. Only row 1
// is counted, although the condition names all three.
TEST_F(SqlSelfReference, CascadedRowsAreNotCounted) {
  make("ON DELETE CASCADE");
  run("INSERT INTO s VALUES (1, NULL), (2, 1), (3, 2), (4, NULL)");
  EXPECT_EQ(exec("DELETE FROM s WHERE id IN (1, 2, 3)"), "1 rows");
  EXPECT_EQ(rows("SELECT id FROM s"), "4");
}

// Row 1 becomes 11 and takes row 2's parent along, then row 2 becomes 12 and takes row 3's.
// Writing row 2 from a copy made at the start would put its parent back to 1, a key that no longer
// exists.
TEST_F(SqlSelfReference, RowChangedByACascadeIsReadAgainBeforeItsTurn) {
  make("ON UPDATE CASCADE ON DELETE SET NULL");
  run("INSERT INTO s VALUES (1, NULL), (2, 1), (3, 2)");
  // Moving 1 cascades into row 2's parent before row 2 itself moves.
  EXPECT_EQ(exec("UPDATE s SET id = id + 10"), "3 rows");
  EXPECT_EQ(rows("SELECT * FROM s"), "11|NULL, 12|11, 13|12");
  EXPECT_EQ(rows("DELETE FROM s WHERE id = 12 RETURNING *"), "12|11");
  EXPECT_EQ(rows("SELECT * FROM s"), "11|NULL, 13|NULL");
}

// One delete sets off 9999 further levels, since each row is the child of the one before. A
// cascade that called itself once per level would need a stack as deep as the chain is long.
TEST_F(SqlSelfReference, LongChainDeletesOnAFlatStack) {
  make("ON DELETE CASCADE");
  run("BEGIN");
  run("INSERT INTO s VALUES (1, NULL)");
  for (int i = 2; i <= 10000; ++i) {
    ASSERT_EQ(exec("INSERT INTO s VALUES (" + std::to_string(i) + ", " + std::to_string(i - 1) + ")"), "1 rows");
  }
  run("COMMIT");
  EXPECT_EQ(exec("DELETE FROM s WHERE id = 1"), "1 rows");
  EXPECT_EQ(rows("SELECT count(*) FROM s"), "0");
}

TEST_F(SqlSelfReference, RestrictAndNoAction) {
  make("ON DELETE RESTRICT");
  run("INSERT INTO s VALUES (1, NULL), (2, 1), (3, 3)");
  // RESTRICT refuses to remove row 1 while row 2 refers to it, even though the same statement
  // would remove both. Row 3 refers only to itself, which does not block its own delete.
  EXPECT_EQ(exec("DELETE FROM s"), "FOREIGN KEY constraint violated: cannot change 's': referenced by 's'");
  EXPECT_EQ(exec("DELETE FROM s WHERE id = 3"), "1 rows");
  run("DROP TABLE s");
  make("");
  run("INSERT INTO s VALUES (1, NULL), (2, 1)");
  EXPECT_EQ(exec("DELETE FROM s WHERE id = 1"), "FOREIGN KEY constraint violated: s");
  EXPECT_EQ(exec("DELETE FROM s"), "2 rows");
}

TEST_F(SqlUpdateDelete, FailedUpdateBlocksTheTransactionUntilRolledBack) {
  run("CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER UNIQUE);"
      "INSERT INTO t VALUES (1, 1), (2, 2), (3, 3)");
  run("BEGIN");
  run("SAVEPOINT s");
  // Row 1 asks for 4 - 1 = 3, which row 3 still holds, so the statement fails although the final
  // values 3, 2 and 1 would be distinct. The unnamed UNIQUE gets a generated index name, seen in
  // the message.
  EXPECT_EQ(exec("UPDATE t SET k = 4 - id WHERE id <> 2"), "unique constraint violated on index '__uq_t_0'");
  // After the failure even a plain SELECT is refused. Going back to the savepoint set before the
  // update is enough to make the transaction usable again.
  EXPECT_NE(exec("SELECT 1").find("roll it back"), std::string::npos);
  run("ROLLBACK TO s");
  EXPECT_EQ(rows("SELECT id, k FROM t"), "1|1, 2|2, 3|3");
  EXPECT_EQ(rows("SELECT id FROM t WHERE k = 3"), "3");
  run("ROLLBACK");
}

}  // namespace
}  // namespace orvanta::sql::session::test
