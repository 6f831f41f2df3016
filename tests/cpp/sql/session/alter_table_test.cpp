// ALTER TABLE as SQL text: what each form refuses, what old rows read after a
// column change, and what follows a renamed column or table (CHECK texts,
// index trees, children's foreign keys, pending deferred checks).
#include <gtest/gtest.h>

#include "core/scratch_dir.h"
#include "sql_e2e_support.h"
#include "sql/session/session.h"

namespace orvanta::sql::session::test {
namespace {

// Table-driven checks over the shared end-to-end fixture. An outcome is a text: "ok", a row count
// such as "1 rows", or the error message.
class AlterTableTest : public SqlE2e {
 protected:
  // Runs each case through execute; the outcome must match.
  void expect_exec(const std::vector<SqlCase>& cases) {
    // Cases run in order against one database, so a case sees what earlier ones changed. A
    // mismatch is reported and the remaining cases still run.
    for (const SqlCase& c : cases) EXPECT_EQ(exec(c.sql), c.expected) << c.sql;
  }
  // Probes by reading the tree's entries: an error counts as absent.
  bool tree_exists(std::string_view tree) { return tree_entries(*db_, tree).has_value(); }
};

TEST_F(AlterTableTest, AddColumnToATableWithRows) {
  // One row in t is enough to bring in the rules for non-empty tables, and p holds only id 1, so a
  // DEFAULT of 7 has no parent while a DEFAULT of 1 does.
  run("CREATE TABLE p (id INTEGER PRIMARY KEY);"
      "INSERT INTO p VALUES (1);"
      "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER);"
      "INSERT INTO t VALUES (1, 10)");
  // Column names match without regard to case: ID is the existing id, so IF NOT EXISTS succeeds
  // and adds nothing, even though the type differs.
  expect_exec({
      {"ALTER TABLE t ADD COLUMN c INTEGER NOT NULL",
       "unsupported: cannot add NOT NULL column without DEFAULT to non-empty table"},
      {"ALTER TABLE t ADD COLUMN g INTEGER GENERATED ALWAYS AS (a * 2) STORED",
       "unsupported: cannot add STORED generated column to non-empty table; use VIRTUAL or recreate the table"},
      {"ALTER TABLE t ADD COLUMN k INTEGER DEFAULT 7 REFERENCES p (id)", "FOREIGN KEY constraint violated: p"},
      // The DEFAULT is what every old row reads: it must give one value the
      // column accepts.
      {"ALTER TABLE t ADD COLUMN d INTEGER NOT NULL DEFAULT NULL", "NOT NULL constraint failed: d"},
      {"ALTER TABLE t ADD COLUMN d INTEGER DEFAULT (1 / 0)", "division by zero"},
      {"ALTER TABLE t ADD COLUMN d INTEGER DEFAULT random()",
       "unsupported: cannot add column with non-deterministic DEFAULT to non-empty table"},
      // A CHECK holds for the rows there, as it would at their next UPDATE.
      {"ALTER TABLE t ADD COLUMN m INTEGER DEFAULT 0 CHECK (m > 0)",
       "unsupported: cannot add column 'm' to 't': a row there fails its CHECK (m > 0)"},
      {"ALTER TABLE t ADD COLUMN m TEXT CHECK (a < 10)",
       "unsupported: cannot add column 'm' to 't': a row there fails its CHECK (a < 10)"},
      {"ALTER TABLE t ADD COLUMN id INTEGER", "duplicate column: id"},
      {"ALTER TABLE t ADD COLUMN IF NOT EXISTS ID TEXT", "ok"},
      {"ALTER TABLE t ADD COLUMN x INTEGER PRIMARY KEY", "unsupported: cannot add PRIMARY KEY column via ALTER TABLE"},
      {"ALTER TABLE missing ADD COLUMN x INTEGER", "table 'missing' not found"},
      {"ALTER TABLE _Schema ADD COLUMN x INTEGER", "unsupported: cannot alter internal table"},
  });
  EXPECT_EQ(rows("SELECT * FROM t"), "1|10");  // the refusals changed nothing
  // The same kinds of column now pass, because the old row satisfies them: c has a default, k = 1
  // exists in p, and m = 1 with a = 10 meets the CHECK.
  expect_exec({
      {"ALTER TABLE t ADD COLUMN c INTEGER NOT NULL DEFAULT 0", "ok"},
      {"ALTER TABLE t ADD COLUMN k INTEGER DEFAULT 1 REFERENCES p (id)", "ok"},
      {"ALTER TABLE t ADD COLUMN m INTEGER DEFAULT 1 CHECK (m > 0 AND a >= 10)", "ok"},
      {"ALTER TABLE t ADD COLUMN v INTEGER GENERATED ALWAYS AS (a * 2) VIRTUAL", "ok"},
  });
  // The old row shows the defaults 0, 1 and 1 for c, k and m, then v computed from its own a as 10
  // * 2 = 20.
  EXPECT_EQ(rows("SELECT * FROM t"), "1|10|0|1|1|20");
  // Each insert breaks one rule only. Here m = 1 and a = 11 meet the CHECK while parent 5 is
  // missing; in the next, k falls back to its default 1, which exists, and m = 0 fails.
  EXPECT_EQ(exec("INSERT INTO t (id, a, k, m) VALUES (2, 11, 5, 1)"), "FOREIGN KEY constraint violated: p");
  EXPECT_EQ(exec("INSERT INTO t (id, a, m) VALUES (2, 11, 0)"), "CHECK constraint failed: m");
}

TEST_F(AlterTableTest, DropColumnRefusals) {
  // Columns are blocked for different reasons: a by a plain index, b by an index expression, r by
  // an index predicate, x by a table CHECK, z by the CHECK of column w, and y by the generated
  // column g.
  run("CREATE TABLE p (id INTEGER PRIMARY KEY, code INTEGER UNIQUE);"
      "CREATE TABLE c (id INTEGER PRIMARY KEY, pc INTEGER REFERENCES p (code));"
      "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, x INTEGER, y INTEGER, z INTEGER,"
      " g INTEGER GENERATED ALWAYS AS (y + 1) VIRTUAL, w INTEGER CHECK (w > z), CHECK (x IS NOT NULL));"
      "CREATE INDEX ix_a ON t (a);"
      "CREATE INDEX ix_expr ON t ((b IS NULL));"
      "CREATE TABLE s (id INTEGER PRIMARY KEY, q INTEGER, r INTEGER);"
      "CREATE INDEX ix_pred ON s (q) WHERE r IN (1, 2)");
  // The order matters for p.code: it is refused first for the foreign key and, once c.pc is gone,
  // for its own UNIQUE index. The one-value insert into c shows that the table is down to a single
  // column.
  expect_exec({
      {"ALTER TABLE t DROP COLUMN id", "unsupported: cannot drop primary key column"},
      {"ALTER TABLE t DROP COLUMN A", "unsupported: column 'a' is indexed by 'ix_a'; drop the index first"},
      {"ALTER TABLE t DROP COLUMN b", "unsupported: column 'b' is indexed by 'ix_expr'; drop the index first"},
      {"ALTER TABLE s DROP COLUMN r", "unsupported: column 'r' is indexed by 'ix_pred'; drop the index first"},
      // A referenced column names the foreign key's table (its index could
      // not be dropped first); a referencing column goes with its foreign
      // key and the index made for it, and then the referenced one is only
      // indexed.
      {"ALTER TABLE p DROP COLUMN code", "unsupported: column 'code' is referenced by a foreign key in 'c'"},
      {"ALTER TABLE c DROP COLUMN pc", "ok"},
      {"INSERT INTO c VALUES (1)", "1 rows"},
      {"ALTER TABLE p DROP COLUMN code", "unsupported: column 'code' is indexed by '__uq_p_0'; drop the index first"},
      {"ALTER TABLE t DROP COLUMN x", "unsupported: column 'x' is used in CHECK constraint '<unnamed>'"},
      {"ALTER TABLE t DROP COLUMN z", "unsupported: column 'z' is used in CHECK constraint '<unnamed>'"},
      {"ALTER TABLE t DROP COLUMN y", "unsupported: column 'y' is referenced by generated column 'g'"},
      {"ALTER TABLE t DROP COLUMN nothere", "column 'nothere' not found"},
      {"ALTER TABLE t DROP COLUMN IF EXISTS nothere", "ok"},
  });
}

TEST_F(AlterTableTest, AForeignKeyColumnGoesWithItsKeyAfterAReopen) {
  // Column self points back at its own table, so dropping it must also clear a foreign key in
  // which c is both child and parent.
  run("CREATE TABLE p (id INTEGER PRIMARY KEY);"
      "CREATE TABLE c (id INTEGER PRIMARY KEY, a INTEGER, pid INTEGER REFERENCES p (id),"
      " self INTEGER REFERENCES c (id));"
      "INSERT INTO p VALUES (1); INSERT INTO c VALUES (1, 5, 1, 1)");
  // Seeing the tree here gives its absence after the drops a meaning. The name is "__idx_", the
  // table c, "_" and the index name __fk_c_0.
  EXPECT_TRUE(tree_exists("__idx_c___fk_c_0"));
  // As id is the primary key and also the target of self, the refusal names the primary key.
  expect_exec({{"ALTER TABLE c DROP COLUMN id", "unsupported: cannot drop primary key column"},
               {"ALTER TABLE c DROP COLUMN pid", "ok"},
               {"ALTER TABLE c DROP COLUMN self", "ok"}});
  EXPECT_FALSE(tree_exists("__idx_c___fk_c_0"));
  EXPECT_EQ(rows("SELECT * FROM c"), "1|5");
  Connection again = connect(db_);  // the catalog read back from its rows
  // Two values fit the two columns left, and p can then be dropped because no foreign key of c
  // names it any more.
  EXPECT_EQ(outcome(again.execute("INSERT INTO c VALUES (2, 6)")), "ok");
  EXPECT_EQ(outcome(again.execute("DROP TABLE p")), "ok");
}

TEST_F(AlterTableTest, IndexStorageNamesThatMeetNameTheOtherIndex) {
  // A storage name joins table and index with an underscore, so index b_c of a and index c of a_b
  // both come out as __idx_a_b_c.
  run("CREATE TABLE a (id INTEGER PRIMARY KEY, c INTEGER); CREATE INDEX b_c ON a (c);"
      "CREATE TABLE a_b (id INTEGER PRIMARY KEY, c INTEGER);"
      "CREATE TABLE y (id INTEGER PRIMARY KEY, c INTEGER); CREATE INDEX c ON y (c)");
  const char* taken =
      "unsupported: cannot store index 'c' of 'a_b': its storage name '__idx_a_b_c' is that of index 'b_c' of 'a'";
  // The clash is met on three roads: CREATE INDEX, renaming a table that has an index c, and a
  // named UNIQUE constraint. Index c leaves y first so that the name is free for a_b, then returns
  // to y for the rename; a_b is dropped so that the rename fails on the index and not on the table
  // name. Index c2 shows that a_b itself can be indexed.
  expect_exec({{"CREATE INDEX c2 ON a_b (c)", "ok"},
               {"DROP INDEX c2", "ok"},
               {"DROP INDEX c", "ok"},
               {"CREATE INDEX c ON a_b (c)", taken},
               {"CREATE INDEX c ON y (c)", "ok"},
               {"DROP TABLE a_b", "ok"},
               {"ALTER TABLE y RENAME TO a_b", taken},
               {"CREATE TABLE a_b (id INTEGER PRIMARY KEY, c INTEGER, CONSTRAINT c UNIQUE (c))", taken}});
}

TEST_F(AlterTableTest, OldRowsDecodeAfterADropAndAReAddTakesANewSlot) {
  run("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c INTEGER);"
      "INSERT INTO t VALUES (1, 10, 'one', 100)");
  // The new a has another type than the old one. If it took over the old slot, row 1 would offer
  // its stored 10 instead of the default 'new'.
  expect_exec({{"ALTER TABLE t DROP COLUMN a", "ok"}, {"ALTER TABLE t ADD COLUMN a TEXT DEFAULT 'new'", "ok"}});
  EXPECT_EQ(rows("SELECT * FROM t"), "1|one|100|new");
  const std::optional<TableSchema> schema = connection_.table_schema("t");
  ASSERT_TRUE(schema);
  // The old a, first after the key, held slot 0, which stays reserved. The live columns are now
  // id, b, c, a, so position 3 is the new a, and it gets slot 3 after b in 1 and c in 2.
  EXPECT_EQ(schema->dropped_physical_positions(), (std::vector<std::uint16_t>{0}));
  EXPECT_EQ(schema->slot_of(3), std::optional<std::uint16_t>(3));  // after every live and dropped slot
  // A row written in the new layout must decode next to one written before the change.
  run("INSERT INTO t VALUES (2, 'two', 200, 'x')");
  EXPECT_EQ(rows("SELECT * FROM t"), "1|one|100|new, 2|two|200|x");
}

TEST_F(AlterTableTest, RenameColumnRewritesStoredTextsByIdentifier) {
  orvanta::testing::ScratchDir dir;
  const std::string path = dir.file("rename.db");
  {
    auto db = file_db(path, true);
    Connection c = connect(db);
    // The texts are chosen to catch a rename done by plain text search: xy contains x, and text is
    // both a column and a type name. The column qty also appears in CHECKs, a generated column, an
    // index expression, an index predicate and a child's foreign key.
    for (const char* sql :
         {"CREATE TABLE p (id INTEGER PRIMARY KEY, qty INTEGER UNIQUE, xy INTEGER, CHECK (qty > 0), "
          "CHECK (abs(qty) < 100), CHECK (xy <> 3), text TEXT CHECK (CAST(id AS text) <> text), g INTEGER GENERATED ALWAYS AS (qty * 2) VIRTUAL)",
          "CREATE TABLE c (id INTEGER PRIMARY KEY, pq INTEGER REFERENCES p (qty))",
          "CREATE INDEX px ON p ((qty + 1)) WHERE qty < 50", "INSERT INTO p (id, qty, xy) VALUES (1, 5, 1)",
          "INSERT INTO c VALUES (1, 5)"}) {
      ASSERT_EQ(outcome(c.execute(sql)), "ok") << sql;
    }
    // The renames build on each other: text goes to body and back, and qty ends as order, a
    // reserved word that stored texts must quote. QTY is refused as a duplicate because it differs
    // from qty only in case.
    const SqlCase cases[] = {
        {"ALTER TABLE p ADD COLUMN d INTEGER DEFAULT (SELECT 1)", "unsupported: subquery in DEFAULT expression"},
        {"ALTER TABLE p RENAME COLUMN qty TO QTY", "duplicate column: QTY"},
        {"ALTER TABLE p RENAME COLUMN nope TO other", "column 'nope' not found"},
        {"ALTER TABLE p RENAME COLUMN x TO z", "column 'x' not found"},
        // A type name spelled like the column stays a type name.
        {"ALTER TABLE p RENAME COLUMN text TO body", "ok"},
        {"ALTER TABLE p RENAME COLUMN body TO text", "ok"},
        {"ALTER TABLE p RENAME COLUMN qty TO amount", "ok"},
        {"ALTER TABLE p RENAME COLUMN amount TO \"order\"", "ok"},
    };
    for (const SqlCase& k : cases) EXPECT_EQ(outcome(c.execute(k.sql)), k.expected) << k.sql;
    const std::optional<TableSchema> p = c.table_schema("p");
    ASSERT_TRUE(p);
    // Only the three table-level CHECKs are counted here; the one written on column text is kept
    // with that column, at position 3.
    ASSERT_EQ(p->check_constraints.size(), 3u);
    EXPECT_EQ(p->check_constraints[0].sql, "\"order\" > 0");
    EXPECT_EQ(p->check_constraints[1].sql, "abs(\"order\") < 100");
    EXPECT_EQ(p->check_constraints[2].sql, "xy <> 3");
    // The type comes back in upper case while the column keeps its own spelling, so the two uses
    // of the word were told apart in both renames.
    EXPECT_EQ(p->columns[3].check_sql, "CAST(id AS TEXT) <> text");
    EXPECT_EQ(p->columns[4].generated_sql, "\"order\" * 2");
    const std::optional<TableSchema> child = c.table_schema("c");
    ASSERT_TRUE(child);
    // The child records the parent column by name, so renaming a column of p has to change the
    // schema of c as well.
    EXPECT_EQ(child->foreign_keys[0].referred_columns, (std::vector<std::string>{"order"}));
  }
  // The block has ended and released the first connection and database handle, so what follows
  // rests on the texts read back from the file.
  auto db = file_db(path, false);
  Connection c = connect(db);
  // The values single out one rule at a time: 0 fails the first CHECK, and 200 passes it but fails
  // the second. The child row with 7 is refused until the parent row with 7 exists, so the order
  // of the last three cases counts.
  const SqlCase after[] = {
      {"INSERT INTO p (id, \"order\", xy) VALUES (2, 0, 1)", "CHECK constraint failed: \"order\" > 0"},
      {"INSERT INTO p (id, \"order\", xy) VALUES (2, 200, 1)", "CHECK constraint failed: abs(\"order\") < 100"},
      {"INSERT INTO c VALUES (2, 7)", "FOREIGN KEY constraint violated: p"},
      {"INSERT INTO p (id, \"order\", xy) VALUES (2, 7, 1)", "ok"},
      {"INSERT INTO c VALUES (2, 7)", "ok"},
  };
  for (const SqlCase& k : after) EXPECT_EQ(outcome(c.execute(k.sql)), k.expected) << k.sql;
  // The conditions match the rewritten expression and predicate of index px. Only the row with 7
  // satisfies 7 + 1 = 8, and its g is 7 * 2 = 14.
  auto read = c.query("SELECT id, g FROM p WHERE \"order\" + 1 = 8 AND \"order\" < 50");
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->rows.size(), 1u);
  EXPECT_EQ(row_text(read->rows[0]), "2|14");
}

TEST_F(AlterTableTest, RenameTableMovesTreesChildrenAndPendingChecks) {
  run("CREATE TABLE p (id INTEGER PRIMARY KEY, s TEXT UNIQUE);"
      "CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p (id) DEFERRABLE INITIALLY DEFERRED);"
      "CREATE TABLE u (id INTEGER PRIMARY KEY);"
      "INSERT INTO p VALUES (1, 'one')");
  // A name that differs only in case counts as the existing table, so renaming p to P is refused
  // just like renaming it to u.
  expect_exec({
      {"ALTER TABLE p RENAME TO u", "storage error: table already exists: u"},
      {"ALTER TABLE p RENAME TO P", "storage error: table already exists: p"},
      {"ALTER TABLE p RENAME TO _schema", "unsupported: cannot rename table 'p' to '_schema': the name '_schema' is reserved"},
  });
  // Taken before the rename, while p can still be looked up. The index keeps this name; only the
  // table part of its tree name changes.
  const std::string index_name = connection_.table_schema("p")->indexes[0].name;
  // Parent 9 does not exist, but the constraint is deferred, so the insert passes and leaves a
  // check pending while its parent table is renamed.
  expect_exec({{"BEGIN", "ok"}, {"INSERT INTO c VALUES (1, 9)", "1 rows"}, {"ALTER TABLE p RENAME TO q", "ok"}});
  // The pending check now names q: it runs at commit and fails there.
  EXPECT_EQ(exec("COMMIT"), "FOREIGN KEY constraint violated: q");
  EXPECT_TRUE(tree_exists("p"));  // the transaction rolled back
  // The rename is repeated outside a transaction, so it lasts this time, and the child row now has
  // a real parent for the delete at the end.
  expect_exec({{"ALTER TABLE p RENAME TO q", "ok"}, {"INSERT INTO c VALUES (1, 1)", "1 rows"}});
  // The table's own tree and its index tree must both move: the old names are gone and the index
  // is found under q.
  EXPECT_FALSE(tree_exists("p"));
  EXPECT_FALSE(tree_exists("__idx_p_" + index_name));
  EXPECT_TRUE(tree_exists("__idx_q_" + index_name));
  EXPECT_EQ(connection_.table_schema("c")->foreign_keys[0].foreign_table, "q");
  // The equality on the UNIQUE column s must still find the row after its index tree has moved.
  expect_rows({{"SELECT s FROM q WHERE s = 'one'", "one"}, {"SELECT * FROM p", "table 'p' not found"}});
  // Outside a transaction the deferred check falls due as the statement commits, so the delete
  // fails there: child row 1 still points at id 1.
  EXPECT_EQ(exec("DELETE FROM q"), "FOREIGN KEY constraint violated: q");
}

TEST_F(AlterTableTest, TempTablesAndTriggerNames) {
  run("CREATE TEMP TABLE t (id INTEGER PRIMARY KEY);"
      "INSERT INTO t VALUES (1)");
  // A TEMP table refuses RENAME but accepts ADD COLUMN, even with a row in it. In the last case
  // neither the table nor the trigger exists, and the error names the trigger.
  expect_exec({
      {"ALTER TABLE t RENAME TO t2", "unsupported: cannot rename TEMP table 't'"},
      {"ALTER TABLE t ADD COLUMN a TEXT DEFAULT 'x'", "ok"},
      {"ALTER TABLE t ENABLE TRIGGER ALL", "ok"},  // not a table's triggers: nothing to do
      {"ALTER TABLE nosuch DISABLE TRIGGER x", "unsupported: trigger 'x' not found"},
  });
  // The row inserted before the ADD COLUMN reads the default, as it does in an ordinary table.
  EXPECT_EQ(rows("SELECT * FROM t"), "1|x");
}

}  // namespace
}  // namespace orvanta::sql::session::test
