// INSERT ... ON CONFLICT as SQL text through a connection: target
// resolution and its errors, DO NOTHING and DO UPDATE outcomes, index
// consistency after a skipped or refused row, generated columns, collations
// and foreign keys.
#include <gtest/gtest.h>

#include <string>

#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

// Sends INSERT statements whose rows may collide with stored ones and checks whether each row is
// inserted, skipped, turned into an update or refused. The outcome depends on which unique key the
// conflict clause names and which key the row really hits. Reads and further inserts then show
// that skipped and refused rows left no trace in the table or its indexes. Statements within a
// test share one table and run in order, so each expected value carries the effect of the earlier
// ones.
class SqlUpsert : public SqlE2e {};

// The same answers with and without a unique index ahead of ku that no row
// collides on: its entry for a row that then collides on ku must go again.
class SqlUpsertRoads : public SqlE2e, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    const std::string first = GetParam() ? "CONSTRAINT ks UNIQUE (s, id), " : "";
    run("CREATE TABLE k (id INTEGER PRIMARY KEY, u INTEGER, n INTEGER, s TEXT, " + first +
        "CONSTRAINT ku UNIQUE (u));"
        "INSERT INTO k VALUES (1, 100, 0, 'a')");
  }
};

// A target covers its own key only. The row (2, 100) is new by id but collides on u, so ON
// CONFLICT (id) still ends in an error, while the form without a target skips it. A NULL in u
// collides with nothing, so rows 3 and 4 both go in. Constraint and column names match in any
// letter case.
TEST_P(SqlUpsertRoads, Outcomes) {
  const std::vector<SqlCase> cases = {
      {"INSERT INTO k VALUES (1, 101, 5, 'b') ON CONFLICT DO NOTHING", "0 rows"},
      {"INSERT INTO k VALUES (2, 100, 5, 'b') ON CONFLICT (id) DO NOTHING",
       "unique constraint violated on index 'ku'"},
      {"INSERT INTO k VALUES (2, 100, 5, 'b') ON CONFLICT DO NOTHING", "0 rows"},
      {"INSERT INTO k VALUES (1, 102, 5, 'b') ON CONFLICT (u) DO NOTHING", "duplicate primary key"},
      {"INSERT INTO k VALUES (1, 101, 5, 'b') ON CONFLICT (id) DO UPDATE SET n = k.n + 1 WHERE false", "0 rows"},
      {"INSERT INTO k VALUES (1, 101, 5, 'b') ON CONFLICT (id) DO UPDATE SET n = k.n + 1 WHERE NULL", "0 rows"},
      {"INSERT INTO k VALUES (1, 101, 5, 'b') ON CONFLICT (id) DO UPDATE SET n = k.n + 1 WHERE 0", "0 rows"},
      {"INSERT INTO k VALUES (3, NULL, 0, 'c'), (4, NULL, 0, 'd') ON CONFLICT (u) DO NOTHING", "2 rows"},
      {"INSERT INTO k VALUES (6, 100, 0, 'e') ON CONFLICT ON CONSTRAINT KU DO NOTHING", "0 rows"},
      {"INSERT INTO k VALUES (6, 100, 0, 'e') ON CONFLICT (U) DO NOTHING", "0 rows"},
  };
  for (const SqlCase& c : cases) EXPECT_EQ(exec(c.sql), c.expected) << c.sql;
  EXPECT_EQ(rows("SELECT * FROM k"), "1|100|0|a, 3|NULL|0|c, 4|NULL|0|d");
  // No entry of a skipped or refused row stayed behind in any index.
  EXPECT_EQ(exec("INSERT INTO k VALUES (2, 101, 0, 'b'), (6, 102, 0, 'b')"), "2 rows");
  EXPECT_EQ(rows("SELECT id FROM k WHERE u = 101"), "2");
  EXPECT_EQ(rows("SELECT id FROM k WHERE s = 'b'"), "2, 6");
  // The row now collides twice, on id with row 1 and on u with row 2. It is skipped all the same,
  // and a skipped row yields nothing to RETURNING.
  EXPECT_EQ(rows("INSERT INTO k VALUES (1, 101, 5, 'b') ON CONFLICT DO NOTHING RETURNING *"), "");
}

// In the update, k.n reads the stored row and excluded.s the proposed one. Row 1 thus goes from n
// = 0 to 1 and takes 'b', but keeps u = 100, because only assigned columns change and the proposed
// 101 is dropped.
TEST_P(SqlUpsertRoads, DoUpdate) {
  EXPECT_EQ(rows("INSERT INTO k VALUES (1, 101, 5, 'b') ON CONFLICT (id) "
                 "DO UPDATE SET n = k.n + 1, s = excluded.s RETURNING *"),
            "1|100|1|b");
  // A later row of the statement updates the row an earlier one inserted.
  EXPECT_EQ(exec("INSERT INTO k VALUES (5, 200, 1, 'x'), (5, 201, 1, 'y') ON CONFLICT (id) DO UPDATE SET s = excluded.s"),
            "2 rows");
  // Arbitrated by the unique index: the row found through it is updated.
  EXPECT_EQ(rows("INSERT INTO k VALUES (9, 200, 7, 'z') ON CONFLICT (u) DO UPDATE SET n = excluded.n RETURNING id, n"),
            "5|7");
  // The new row keeps every index true: the old s and u entries are gone.
  EXPECT_EQ(rows("INSERT INTO k VALUES (5, 0, 0, '') ON CONFLICT (id) DO UPDATE SET u = 300, s = 'w' RETURNING u, s"),
            "300|w");
  // Row 5 went in with u = 200, n = 1 and s = 'x'. The same statement made s 'y', the conflict on
  // u set n to 7, and the last update set u to 300 and s to 'w'.
  EXPECT_EQ(rows("SELECT * FROM k"), "1|100|1|b, 5|300|7|w");
  EXPECT_EQ(rows("SELECT id FROM k WHERE s = 'y'"), "");
  // The value 200 belonged to row 5 until its u moved to 300. This insert succeeds only if the old
  // entry in ku was removed.
  EXPECT_EQ(exec("INSERT INTO k VALUES (6, 200, 0, 'y')"), "1 rows");
  // The updated row may not take another row's unique value.
  EXPECT_EQ(exec("INSERT INTO k VALUES (5, 0, 0, '') ON CONFLICT (id) DO UPDATE SET u = 100"),
            "unique constraint violated on index 'ku'");
  EXPECT_EQ(rows("SELECT * FROM k"), "1|100|1|b, 5|300|7|w, 6|200|0|y");
}

INSTANTIATE_TEST_SUITE_P(BareAndIndexed, SqlUpsertRoads, ::testing::Bool());

// Each statement proposes id 1, which exists, but fails on the conflict clause itself. Repeating a
// column, as in (id, id), does not match the key on id alone. The final read shows the stored row
// untouched.
TEST_F(SqlUpsert, ResolutionErrors) {
  run("CREATE TABLE k (id INTEGER PRIMARY KEY, u INTEGER, n INTEGER, s TEXT, "
      "g INTEGER GENERATED ALWAYS AS (n * 2) STORED, CONSTRAINT ku UNIQUE (u));"
      "INSERT INTO k (id, u, n, s) VALUES (1, 100, 0, 'a')");
  const std::vector<SqlCase> cases = {
      {"INSERT INTO k (id) VALUES (1) ON CONFLICT DO UPDATE SET s = 'q'",
       "plan error: ON CONFLICT without target requires DO NOTHING"},
      {"INSERT INTO k (id) VALUES (1) ON CONFLICT (s) DO NOTHING",
       "plan error: ON CONFLICT target does not match any unique constraint"},
      {"INSERT INTO k (id) VALUES (1) ON CONFLICT (id, id) DO NOTHING",
       "plan error: ON CONFLICT target does not match any unique constraint"},
      {"INSERT INTO k (id) VALUES (1) ON CONFLICT (nope) DO NOTHING", "column 'nope' not found"},
      {"INSERT INTO k (id) VALUES (1) ON CONFLICT ON CONSTRAINT nosuch DO NOTHING",
       "plan error: unknown constraint 'nosuch'; primary keys cannot be referenced by name, use ON CONFLICT "
       "(col_list)"},
      {"INSERT INTO k (id) VALUES (1) ON CONFLICT (id) DO UPDATE SET missing = 1", "column 'missing' not found"},
      {"INSERT INTO k (id) VALUES (1) ON CONFLICT (id) DO UPDATE SET g = 1", "cannot update generated column 'g'"},
      {"INSERT INTO k (id) VALUES (1) ON CONFLICT (id) DO UPDATE SET n = (SELECT 1)",
       "unsupported: subqueries in ON CONFLICT"},
  };
  for (const SqlCase& c : cases) EXPECT_EQ(exec(c.sql), c.expected) << c.sql;
  EXPECT_EQ(rows("SELECT * FROM k"), "1|100|0|a|0");
}

TEST_F(SqlUpsert, NamedPrimaryKeyIsNoConstraintTarget) {
  run("CREATE TABLE p (id INTEGER, CONSTRAINT pk PRIMARY KEY (id))");
  // The table is empty, so no conflict could arise, yet the statement fails: the target must
  // resolve whether or not a row collides.
  EXPECT_EQ(exec("INSERT INTO p VALUES (1) ON CONFLICT ON CONSTRAINT pk DO NOTHING"),
            "plan error: unknown constraint 'pk'; primary keys cannot be referenced by name, use ON CONFLICT "
            "(col_list)");
}

// Both assignments read the stored row, so a = 1 and b = 2 swap to 2 and 1. The key may change as
// well: id moves from 1 to 2, but a later move to 3 is refused because row 3 exists, and the
// conflict clause does not cover that second collision.
TEST_F(SqlUpsert, AssignmentsReadTheStoredRow) {
  run("CREATE TABLE w (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER); INSERT INTO w VALUES (1, 1, 2)");
  EXPECT_EQ(rows("INSERT INTO w VALUES (1, 0, 0) ON CONFLICT (id) DO UPDATE SET a = w.b, b = w.a RETURNING *"),
            "1|2|1");
  EXPECT_EQ(rows("INSERT INTO w VALUES (1, 0, 0) ON CONFLICT (id) DO UPDATE SET id = w.id + 1 RETURNING id"), "2");
  run("INSERT INTO w VALUES (3, 0, 0)");
  EXPECT_EQ(exec("INSERT INTO w VALUES (2, 0, 0) ON CONFLICT (id) DO UPDATE SET id = 3"), "duplicate primary key");
  EXPECT_EQ(rows("SELECT * FROM w"), "2|2|1, 3|0|0");
}

TEST_F(SqlUpsert, Increments) {
  run("CREATE TABLE c (k INTEGER PRIMARY KEY, n INTEGER); INSERT INTO c VALUES (1, 0), (2, NULL), "
      "(3, 9223372036854775807)");
  // An unqualified n means the stored value, not the proposed one. Row 1 goes 0, 1, -2, -1, -2,
  // and the NULL of row 2 stays NULL but counts as updated. Row 3 holds the largest 64-bit
  // integer, so adding 1 is an error and its value survives.
  const std::vector<SqlCase> cases = {
      {"INSERT INTO c VALUES (1, 0), (2, 0), (4, 5) ON CONFLICT (k) DO UPDATE SET n = n + 1", "3 rows"},
      {"INSERT INTO c VALUES (1, 0) ON CONFLICT (k) DO UPDATE SET n = n - 3", "1 rows"},
      {"INSERT INTO c VALUES (1, 0) ON CONFLICT (k) DO UPDATE SET n = 1 + n", "1 rows"},
      {"INSERT INTO c VALUES (1, 0) ON CONFLICT (k) DO UPDATE SET n = n * 2", "1 rows"},
      {"INSERT INTO c VALUES (3, 0) ON CONFLICT (k) DO UPDATE SET n = n + 1", "integer overflow"},
  };
  for (const SqlCase& c : cases) EXPECT_EQ(exec(c.sql), c.expected) << c.sql;
  EXPECT_EQ(rows("SELECT * FROM c"), "1|-2, 2|NULL, 3|9223372036854775807, 4|5");
  // Every row of the query exists before the first is written.
  EXPECT_EQ(exec("INSERT INTO c SELECT k + 3, n FROM c ON CONFLICT (k) DO UPDATE SET n = n + 10"), "4 rows");
  // The query yields keys 4 to 7. Key 4 exists and goes from 5 to 15, the others are new. Row 7
  // gets 5, the value row 4 had before it was raised; reading while writing could have given 15.
  EXPECT_EQ(rows("SELECT * FROM c"), "1|-2, 2|NULL, 3|9223372036854775807, 4|15, 5|NULL, 6|9223372036854775807, 7|5");
}

TEST_F(SqlUpsert, TableOnlyRowChecksAndCondition) {
  run("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER NOT NULL CHECK (n >= 0), s TEXT);"
      "INSERT INTO t VALUES (1, 1, 'a')");
  // NOT NULL and CHECK apply to the updated row: n is 1, so n - 2 gives -1 and is refused. In the
  // last case the proposed 'b' is joined before the stored 'a', giving 'ba'.
  const std::vector<SqlCase> cases = {
      {"INSERT INTO t VALUES (1, 0, 'b') ON CONFLICT (id) DO UPDATE SET n = NULL", "NOT NULL constraint failed: n"},
      {"INSERT INTO t VALUES (1, 0, 'b') ON CONFLICT (id) DO UPDATE SET n = n - 2", "CHECK constraint failed: n"},
      {"INSERT INTO t VALUES (1, 0, 'b') ON CONFLICT (id) DO UPDATE SET s = 'x' WHERE t.n > 1", "0 rows"},
      {"INSERT INTO t VALUES (1, 0, 'b') ON CONFLICT (id) DO UPDATE SET s = excluded.s || t.s WHERE t.n = 1",
       "1 rows"},
  };
  for (const SqlCase& c : cases) EXPECT_EQ(exec(c.sql), c.expected) << c.sql;
  EXPECT_EQ(rows("INSERT INTO t VALUES (1, 0, 'c') ON CONFLICT (id) DO UPDATE SET n = t.n + 4 "
                 "RETURNING old.n, new.n, s"),
            "1|5|ba");
  EXPECT_EQ(rows("SELECT * FROM t"), "1|5|ba");
}

// With a = 7 the stored s is 14 and the virtual v is 21. The next statement proposes a = 5, so
// excluded.v + excluded.s is 15 + 10 = 25, while a keeps 7. Reading g.v afterwards gives 21 from
// the stored row, not 0 from the proposed one.
TEST_F(SqlUpsert, GeneratedColumns) {
  run("CREATE TABLE g (id INTEGER PRIMARY KEY, a INTEGER, n INTEGER, "
      "s INTEGER GENERATED ALWAYS AS (a * 2) STORED, v INTEGER GENERATED ALWAYS AS (a * 3) VIRTUAL);"
      "INSERT INTO g (id, a, n) VALUES (1, 1, 0)");
  EXPECT_EQ(rows("INSERT INTO g (id, a) VALUES (1, 7) ON CONFLICT (id) DO UPDATE SET a = excluded.a RETURNING *"),
            "1|7|0|14|21");
  // excluded carries the proposed row's generated values, VIRTUAL ones too.
  EXPECT_EQ(rows("INSERT INTO g (id, a) VALUES (1, 5) ON CONFLICT (id) "
                 "DO UPDATE SET n = excluded.v + excluded.s RETURNING a, n"),
            "7|25");
  EXPECT_EQ(rows("INSERT INTO g (id, a) VALUES (1, 0) ON CONFLICT (id) DO UPDATE SET n = g.v RETURNING n"), "21");
  EXPECT_EQ(rows("SELECT * FROM g"), "1|7|21|14|21");
}

// Any spelling of abc meets the same key under NOCASE. The update adds 1 + 5 = 6 and leaves the
// stored spelling alone, as name is not assigned.
TEST_F(SqlUpsert, CollatedKeyConflictsThroughItsIndex) {
  run("CREATE TABLE t (name TEXT COLLATE NOCASE PRIMARY KEY, n INTEGER); INSERT INTO t VALUES ('abc', 1)");
  const std::vector<SqlCase> cases = {
      {"INSERT INTO t VALUES ('ABC', 2) ON CONFLICT DO NOTHING", "0 rows"},
      {"INSERT INTO t VALUES ('ABC', 2) ON CONFLICT (name) DO NOTHING", "0 rows"},
      {"INSERT INTO t VALUES ('Abc', 5) ON CONFLICT (name) DO UPDATE SET n = t.n + excluded.n", "1 rows"},
      {"INSERT INTO t VALUES ('ABC', 2)", "duplicate primary key"},
  };
  for (const SqlCase& c : cases) EXPECT_EQ(exec(c.sql), c.expected) << c.sql;
  EXPECT_EQ(rows("SELECT * FROM t"), "abc|6");
}

TEST_F(SqlUpsert, ForeignKeysOfTheUpdatedParent) {
  // Two parent tables keep the actions apart. Moving p from 1 to 9 would orphan its child and is
  // refused, while the child of q follows its parent to 9. The conflict path must therefore run
  // the same foreign-key work as a plain UPDATE.
  run("CREATE TABLE p (id INTEGER PRIMARY KEY, n INTEGER);"
      "CREATE TABLE c_none (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p (id));"
      "CREATE TABLE q (id INTEGER PRIMARY KEY, n INTEGER);"
      "CREATE TABLE c_cascade (id INTEGER PRIMARY KEY, qid INTEGER REFERENCES q (id) ON UPDATE CASCADE);"
      "INSERT INTO p VALUES (1, 0); INSERT INTO c_none VALUES (1, 1);"
      "INSERT INTO q VALUES (1, 0); INSERT INTO c_cascade VALUES (1, 1)");
  EXPECT_EQ(exec("INSERT INTO p VALUES (1, 0) ON CONFLICT (id) DO UPDATE SET id = 9"),
            "FOREIGN KEY constraint violated: p");
  EXPECT_EQ(rows("SELECT * FROM p"), "1|0");
  EXPECT_EQ(exec("INSERT INTO q VALUES (1, 0) ON CONFLICT (id) DO UPDATE SET id = 9"), "1 rows");
  EXPECT_EQ(rows("SELECT * FROM c_cascade"), "1|9");
}

}  // namespace
}  // namespace orvanta::sql::session::test
