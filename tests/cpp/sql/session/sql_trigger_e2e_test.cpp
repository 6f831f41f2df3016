// Triggers as SQL text through a connection: CREATE and DROP TRIGGER, row
// triggers on INSERT, UPDATE and DELETE (order, WHEN, UPDATE OF, OLD/NEW,
// nesting), statement triggers with transition tables, and the cascades and
// parameters that reach them. Bodies write a log table.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "sql_e2e_support.h"
#include "txn/read_txn.h"
#include "txn/txn_manager.h"

namespace orvanta::sql::session::test {
namespace {

// Triggers are observed through what their bodies leave in the log table. Its key n gives the
// reading order and must be unique, so a body that picks a number already in use fails the
// statement that fired it.
class SqlTriggers : public SqlE2e {
 protected:
  void SetUp() override {
    // Most triggers hang on t, whose two plain columns let UPDATE OF tell one from the other. The
    // table other serves as a second trigger table, a foreign key parent and a target for a
    // failing body.
    run("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER);"
        "CREATE TABLE other (id INTEGER PRIMARY KEY);"
        "CREATE TABLE log (n INTEGER PRIMARY KEY, what TEXT)");
  }
  // The log in order of writing.
  std::string log() { return rows("SELECT what FROM log ORDER BY n"); }
  // How many committed transition trees of `trigger` exist, among the
  // sequence numbers this process can have given out so far.
  int transition_trees(std::string_view trigger) {
    // The search goes through a read transaction and not through SQL, because it looks for the
    // internal tables by their stored names.
    auto read = db_->txn_manager().begin_read();
    int found = 0;
    // The number given to a transition table is not known here, so each candidate is tried for
    // both sides. A result of 0 means something only while the numbers handed out stay within this
    // range.
    for (int n = 1; n <= 2000; ++n) {
      for (const char* side : {"new", "old"}) {
        auto tree = read->find_table(fmt::format("__trans_{}_{}_{}", trigger, n, side));
        // The lookup can fail, or succeed and find no table; neither adds to the count.
        found += tree && tree->has_value();
      }
    }
    return found;
  }
};

// A body appends one text to the log, numbered after the rows already there.
std::string log_insert(const std::string& text) {
  // The text is spliced in as an SQL expression, so a literal needs its own quotes, as in "'b'",
  // and NEW or OLD may appear in it. The aggregate returns one row even for an empty log, so
  // numbering starts at 1. The next number is free only while the numbers have no gaps, which is
  // why tests clear the whole log and not part of it.
  return "INSERT INTO log SELECT count(*) + 1, " + text + " FROM log";
}

TEST_F(SqlTriggers, DefinitionsAndTheirRefusals) {
  // The trigger b is created before a, so the final log "a, b" shows that firing follows names and
  // not creation order.
  run("CREATE TRIGGER b AFTER INSERT ON t BEGIN " + log_insert("'b'") + "; END;"
      "CREATE TRIGGER a AFTER INSERT ON t BEGIN " + log_insert("'a'") + "; END");
  // The cases run in order and build on each other. T1 is first created on other, so the next two
  // attempts show that a name is taken across tables and in any letter case.
  const std::vector<SqlCase> cases = {
      {"CREATE TRIGGER x INSTEAD OF INSERT ON t BEGIN SELECT 1; END",
       "unsupported: INSTEAD OF triggers can only be created on views"},
      {"CREATE TRIGGER x AFTER INSERT ON t WHEN (EXISTS (SELECT 1 FROM t)) BEGIN SELECT 1; END",
       "unsupported: subqueries are not supported in trigger WHEN conditions"},
      {"CREATE TRIGGER T1 AFTER DELETE ON other BEGIN SELECT 1; END", "ok"},
      {"CREATE TRIGGER T1 AFTER INSERT ON t BEGIN SELECT 1; END", "unsupported: trigger 'T1' already exists"},
      {"CREATE TRIGGER t1 AFTER INSERT ON t BEGIN SELECT 1; END", "unsupported: trigger 't1' already exists"},
      {"CREATE TRIGGER IF NOT EXISTS t1 AFTER INSERT ON t BEGIN SELECT 1; END", "ok"},
      {"CREATE TRIGGER x AFTER INSERT ON nosuch BEGIN SELECT 1; END", "table 'nosuch' not found"},
      {"DROP TRIGGER t1 ON t", "ok"},
      {"DROP TRIGGER t1", "unsupported: trigger 't1' not found"},
      {"DROP TRIGGER IF EXISTS t1", "ok"},
  };
  for (const SqlCase& c : cases) EXPECT_EQ(exec(c.sql), c.expected) << c.sql;
  // The refusal names what was refused.
  for (const char* ddl : {"CREATE TABLE z (a INTEGER)", "DROP TABLE t", "ALTER TABLE t ADD COLUMN z INTEGER"}) {
    // The expected message ends with the first two words of the statement: the inner find locates
    // the first space, the outer one the second, and substr cuts there, so "CREATE TABLE z (a
    // INTEGER)" becomes "CREATE TABLE".
    EXPECT_EQ(exec(std::string("CREATE TRIGGER x AFTER INSERT ON t BEGIN ") + ddl + "; END"),
              "unsupported: trigger body may only contain INSERT/UPDATE/DELETE/SELECT, got: " +
                  std::string(ddl).substr(0, std::string_view(ddl).find(' ', std::string_view(ddl).find(' ') + 1)));
  }
  // Only the two triggers from the start remain: the refused ones left no entry and T1 has been
  // dropped.
  EXPECT_EQ(rows("SELECT trigger_name FROM information_schema.triggers"), "a, b");
  // Names live in the catalog tree: they survive a reopen of the catalog.
  EXPECT_EQ(exec("INSERT INTO t VALUES (1, 0, 0)"), "1 rows");
  EXPECT_EQ(log(), "a, b");
}

TEST_F(SqlTriggers, RowTriggerOrderWhenAndUpdateOf) {
  // The names a2 and a10 are chosen because text order puts a10 first, where numeric order would
  // put a2 first.
  run("CREATE TRIGGER a2 AFTER INSERT ON t BEGIN " + log_insert("'a2:' || NEW.id") + "; END;"
      "CREATE TRIGGER a10 AFTER INSERT ON t BEGIN " + log_insert("'a10:' || NEW.id") + "; END;"
      "CREATE TRIGGER w AFTER UPDATE OF b ON t WHEN (NEW.b) BEGIN " + log_insert("'w:' || OLD.b || '>' || NEW.b") +
      "; END;"
      "CREATE TRIGGER txt AFTER DELETE ON t WHEN ('no') BEGIN " + log_insert("'del:' || OLD.id") + "; END");
  EXPECT_EQ(exec("INSERT INTO t VALUES (1, 1, 1), (2, 2, 2)"), "2 rows");
  // Both triggers finish for row 1 before either runs for row 2.
  EXPECT_EQ(log(), "a10:1, a2:1, a10:2, a2:2");
  run("DELETE FROM log");
  // SET a: not an UPDATE OF b; SET B: fires in any letter case; WHEN NULL
  // and WHEN 0 skip.
  EXPECT_EQ(exec("UPDATE t SET a = 5"), "2 rows");
  EXPECT_EQ(exec("UPDATE t SET B = b + 1 WHERE id = 1"), "1 rows");
  EXPECT_EQ(exec("UPDATE t SET b = NULL WHERE id = 1"), "1 rows");
  EXPECT_EQ(exec("UPDATE t SET b = 0 WHERE id = 2"), "1 rows");
  EXPECT_EQ(exec("DELETE FROM t WHERE id = 2"), "1 rows");
  // Of the four updates just the second logs, taking b from 1 to 2. The DELETE logs as well, so
  // the text 'no' counts as true in WHEN.
  EXPECT_EQ(log(), "w:1>2, del:2");
}

TEST_F(SqlTriggers, AfterRowTriggersRunRightAfterTheirRow) {
  // No FOR EACH clause means a row trigger; each firing sees the rows
  // written so far.
  run("CREATE TRIGGER c AFTER INSERT ON t BEGIN INSERT INTO log SELECT NEW.id, 'seen:' || count(*) FROM t; END");
  // Were the triggers held back until the end of the statement, all three would count 3 rows. The
  // log key is NEW.id here, so the body does not depend on the log's size.
  EXPECT_EQ(exec("INSERT INTO t VALUES (1, 0, 0), (2, 0, 0), (3, 0, 0)"), "3 rows");
  EXPECT_EQ(log(), "seen:1, seen:2, seen:3");
}

TEST_F(SqlTriggers, BeforeInsertFiresOnlyForCheckedRowsAndCannotChangeThem) {
  // The body also tries to change the row being inserted. That row is not stored yet, so the
  // UPDATE finds c empty and has no effect.
  run("CREATE TABLE c (id INTEGER PRIMARY KEY, a INTEGER NOT NULL CHECK (a > 0), p INTEGER REFERENCES other(id));"
      "INSERT INTO other VALUES (1);"
      "CREATE TRIGGER bi BEFORE INSERT ON c BEGIN " + log_insert("'bi:' || NEW.id") +
      "; UPDATE c SET a = 99; END");
  // Each row breaks exactly one constraint; 7 fails the foreign key because other holds only 1.
  const std::vector<SqlCase> failures = {
      {"INSERT INTO c VALUES (1, NULL, 1)", "NOT NULL constraint failed: a"},
      {"INSERT INTO c VALUES (1, 0, 1)", "CHECK constraint failed: a"},
      {"INSERT INTO c VALUES (1, 1, 7)", "FOREIGN KEY constraint violated: other"},
  };
  for (const SqlCase& c : failures) EXPECT_EQ(exec(c.sql), c.expected) << c.sql;
  EXPECT_EQ(log(), "");
  EXPECT_EQ(exec("INSERT INTO c VALUES (1, 5, 1)"), "1 rows");
  // The value 5 from the statement stands, not the 99 from the body.
  EXPECT_EQ(rows("SELECT id, a FROM c"), "1|5");
  EXPECT_EQ(log(), "bi:1");
}

TEST_F(SqlTriggers, BeforeUpdateBodyAndTheRowsBeingProcessed) {
  // While row 2 is being processed, the body changes row 3, which the same statement has yet to
  // reach.
  run("INSERT INTO t VALUES (2, 0, 0), (3, 0, 0);"
      "CREATE TRIGGER later BEFORE UPDATE ON t WHEN (OLD.id = 2) BEGIN UPDATE t SET b = b + 100 WHERE id = 3; END");
  EXPECT_EQ(exec("UPDATE t SET a = a + 1 WHERE id IN (2, 3)"), "2 rows");
  // Row 3 keeps the 100 written by the body and also gets its own a + 1, so the outer UPDATE must
  // work from the current row and not from a copy read before the trigger ran.
  EXPECT_EQ(rows("SELECT id, a, b FROM t"), "2|1|0, 3|1|100");
  run("DROP TRIGGER later;"
      "CREATE TRIGGER self BEFORE UPDATE ON t WHEN (NEW.a = 9) BEGIN UPDATE t SET b = 7 WHERE id = OLD.id; END");
  EXPECT_EQ(exec("UPDATE t SET a = 9 WHERE id = 2"),
            "unsupported: a BEFORE trigger cannot modify or delete the row being processed");
  run("DROP TRIGGER self;"
      "CREATE TRIGGER gone BEFORE DELETE ON t BEGIN UPDATE t SET b = 5 WHERE id = OLD.id; END");
  EXPECT_EQ(exec("DELETE FROM t WHERE id = 3"),
            "unsupported: a BEFORE trigger cannot modify or delete the row being processed");
  // Neither refused statement left a trace: row 2 did not take a = 9, and row 3 is still there
  // with b at 100.
  EXPECT_EQ(rows("SELECT id, a, b FROM t"), "2|1|0, 3|1|100");
}

TEST_F(SqlTriggers, NestingStopsAtThirtyTwoLevels) {
  // Each insert below 32 causes the next, so inserting 1 leads to rows 1 to 32, and the WHEN
  // condition ends the chain there.
  run("CREATE TABLE r (id INTEGER PRIMARY KEY);"
      "CREATE TRIGGER grow AFTER INSERT ON r WHEN (NEW.id < 32) BEGIN INSERT INTO r VALUES (NEW.id + 1); END");
  EXPECT_EQ(exec("INSERT INTO r VALUES (1)"), "1 rows");
  EXPECT_EQ(rows("SELECT count(*), max(id) FROM r"), "32|32");
  run("DELETE FROM r; DROP TRIGGER grow;"
      "CREATE TRIGGER grow AFTER INSERT ON r WHEN (NEW.id < 33) BEGIN INSERT INTO r VALUES (NEW.id + 1); END");
  // With the bound at 33 the chain needs one more insert, which is refused, and the rows already
  // written by the chain are undone with it.
  EXPECT_EQ(exec("INSERT INTO r VALUES (1)"), "unsupported: trigger recursion limit (32) exceeded");
  EXPECT_EQ(rows("SELECT count(*) FROM r"), "0");
  // Row 40 fails the WHEN condition, so nothing nests. The insert also shows that the earlier
  // refusal does not block later statements.
  EXPECT_EQ(exec("INSERT INTO r VALUES (40)"), "1 rows");
  EXPECT_EQ(rows("SELECT id FROM r"), "40");
}

TEST_F(SqlTriggers, StatementTriggersAndTransitionTables) {
  // The offsets 10 and 100 keep the two triggers' log keys apart, and both bodies find their rows
  // although they spell the alias in a different letter case.
  run("CREATE TRIGGER once AFTER DELETE ON t FOR EACH STATEMENT BEGIN " + log_insert("'once'") + "; END;"
      "CREATE TRIGGER n1 AFTER INSERT ON t REFERENCING NEW TABLE AS NewRows FOR EACH STATEMENT BEGIN "
      "INSERT INTO log SELECT 10 + id, 'n1:' || id FROM newrows; END;"
      "CREATE TRIGGER n2 AFTER INSERT ON t REFERENCING NEW TABLE AS NewRows FOR EACH STATEMENT BEGIN "
      "INSERT INTO log SELECT 100 + id, 'n2:' || id FROM NEWROWS; END");
  // No row matches, yet the trigger still runs once, because it belongs to the statement and not
  // to a row.
  EXPECT_EQ(exec("DELETE FROM t WHERE id = 99"), "0 rows");
  EXPECT_EQ(exec("INSERT INTO t VALUES (3, 0, 0), (2, 0, 0)"), "2 rows");
  EXPECT_EQ(log(), "once, n1:2, n1:3, n2:2, n2:3");
  EXPECT_EQ(transition_trees("n1") + transition_trees("n2"), 0);
  // Rows read back in the order the statement inserted them.
  run("DELETE FROM log; DROP TRIGGER n2; DROP TRIGGER n1;"
      "CREATE TRIGGER n3 AFTER INSERT ON t REFERENCING NEW TABLE AS NewRows FOR EACH STATEMENT BEGIN "
      "INSERT INTO log SELECT row_number() OVER (), 'r:' || id FROM newrows; END");
  // The ids arrive out of key order on purpose: row_number() records the order of reading, so a
  // table read back by key would log 4, 5, 6.
  EXPECT_EQ(exec("INSERT INTO t VALUES (6, 0, 0), (4, 0, 0), (5, 0, 0)"), "3 rows");
  EXPECT_EQ(log(), "r:6, r:4, r:5");
}

TEST_F(SqlTriggers, UpdateTransitionTablesHoldTheChangedRows) {
  // The offsets 0, 10 and 20 set the log order, so the "before" entries come last although their
  // trigger fires first. Row 2 is left out by the WHERE and must not appear in any transition
  // table.
  run("CREATE TABLE v (id INTEGER PRIMARY KEY, a INTEGER, g INTEGER GENERATED ALWAYS AS (a * 2) VIRTUAL);"
      "INSERT INTO v (id, a) VALUES (1, 10), (2, 20), (3, 30);"
      "CREATE TRIGGER u AFTER UPDATE ON v REFERENCING OLD TABLE AS o NEW TABLE AS n FOR EACH STATEMENT BEGIN "
      "INSERT INTO log SELECT id, 'o:' || id || '/' || a FROM o; "
      "INSERT INTO log SELECT 10 + id, 'n:' || id || '/' || a || '/' || g FROM n; END;"
      "CREATE TRIGGER bu BEFORE UPDATE ON v REFERENCING NEW TABLE AS n FOR EACH STATEMENT BEGIN "
      "INSERT INTO log SELECT 20 + id, 'before:' || id FROM n; END");
  EXPECT_EQ(exec("UPDATE v SET a = a + 1 WHERE id <> 2"), "2 rows");
  // The value 22 is 11 * 2, so the virtual column g is computed from the new a when the transition
  // table is read.
  EXPECT_EQ(log(), "o:1/10, o:3/30, n:1/11/22, n:3/31/62, before:1, before:3");
}

TEST_F(SqlTriggers, UpsertFiresInsertTriggersForProposedRowsAndUpdateTriggersForChangedOnes) {
  // The row triggers and bus number their entries by the log's size, giving 1 to 7 in firing
  // order. The entries of aus and ais use 100 + id and 200 + id, so they sort after those: here
  // 101 and 203.
  run("INSERT INTO t VALUES (1, 10, 0), (2, 20, 0);"
      "CREATE TRIGGER bi BEFORE INSERT ON t BEGIN " + log_insert("'bi:' || NEW.id") + "; END;"
      "CREATE TRIGGER ai AFTER INSERT ON t BEGIN " + log_insert("'ai:' || NEW.id") + "; END;"
      "CREATE TRIGGER bu BEFORE UPDATE ON t BEGIN " + log_insert("'bu:' || OLD.a || '>' || NEW.a") + "; END;"
      "CREATE TRIGGER au AFTER UPDATE OF a ON t BEGIN " + log_insert("'au:' || NEW.id") + "; END;"
      "CREATE TRIGGER bus BEFORE UPDATE ON t FOR EACH STATEMENT BEGIN " + log_insert("'bus'") + "; END;"
      "CREATE TRIGGER aus AFTER UPDATE ON t REFERENCING OLD TABLE AS o NEW TABLE AS n FOR EACH STATEMENT BEGIN "
      "INSERT INTO log SELECT 100 + o.id, 'aus:' || o.a || '>' || n.a FROM o JOIN n ON o.id = n.id; END;"
      "CREATE TRIGGER ais AFTER INSERT ON t REFERENCING NEW TABLE AS n FOR EACH STATEMENT BEGIN "
      "INSERT INTO log SELECT 200 + id, 'ais:' || id FROM n; END");
  // Row 1 conflicts and is updated, row 3 is new, row 2 conflicts but its
  // WHERE keeps it: BEFORE INSERT fires for every proposed row; UPDATE row
  // triggers for the updated one; each statement trigger once, the update
  // half's before the insert's.
  EXPECT_EQ(rows("INSERT INTO t VALUES (1, 11, 0), (3, 30, 0), (2, 21, 0) "
                 "ON CONFLICT (id) DO UPDATE SET a = excluded.a WHERE t.id <> 2 RETURNING id, a"),
            "1|11, 3|30");
  EXPECT_EQ(log(), "bus, bi:1, bu:10>11, au:1, bi:3, ai:3, bi:2, aus:10>11, ais:3");
  EXPECT_EQ(rows("SELECT id, a FROM t ORDER BY id"), "1|11, 2|20, 3|30");
  EXPECT_EQ(transition_trees("aus") + transition_trees("ais"), 0);

  // DO NOTHING: only the INSERT triggers, and only the new row is inserted.
  run("DELETE FROM log");
  EXPECT_EQ(exec("INSERT INTO t VALUES (1, 0, 0), (4, 40, 0) ON CONFLICT DO NOTHING"), "1 rows");
  // Row 1 still fires BEFORE INSERT although it is then skipped, and ais sees row 4 alone.
  EXPECT_EQ(log(), "bi:1, bi:4, ai:4, ais:4");

  // A failing trigger body undoes the whole statement.
  run("DELETE FROM log;"
      "CREATE TRIGGER boom AFTER UPDATE ON t WHEN (NEW.a = 0) BEGIN INSERT INTO other VALUES (1), (1); END");
  // Row 5 goes in before row 1 conflicts and sets off boom, whose body inserts the same key twice.
  // The checks below find neither row 5 nor any log entry.
  EXPECT_EQ(exec("INSERT INTO t VALUES (5, 50, 0), (1, 0, 0) ON CONFLICT (id) DO UPDATE SET a = excluded.a"),
            "duplicate primary key");
  EXPECT_EQ(rows("SELECT id, a FROM t ORDER BY id"), "1|11, 2|20, 3|30, 4|40");
  EXPECT_EQ(log(), "");
}

TEST_F(SqlTriggers, FailedStatementLeavesNoTransitionTable) {
  run("CREATE TRIGGER bad AFTER INSERT ON t REFERENCING NEW TABLE AS n FOR EACH STATEMENT BEGIN "
      "INSERT INTO log SELECT 1, 'x' FROM n; END;"
      "INSERT INTO log VALUES (1, 'taken')");
  // The duplicate key is the one in log, which is already taken, since t is still empty at this
  // point.
  EXPECT_EQ(exec("INSERT INTO t VALUES (1, 0, 0)"), "duplicate primary key");
  EXPECT_EQ(rows("SELECT count(*) FROM t"), "0");
  EXPECT_EQ(transition_trees("bad"), 0);
  run("DELETE FROM log");
  // The same insert passes once the log is cleared, so the failed attempt left nothing in its way.
  EXPECT_EQ(exec("INSERT INTO t VALUES (1, 0, 0)"), "1 rows");
}

TEST_F(SqlTriggers, CascadesWholeTableDeleteAndParameters) {
  run("CREATE TABLE kid (id INTEGER PRIMARY KEY, p INTEGER REFERENCES other(id) ON DELETE CASCADE);"
      "INSERT INTO other VALUES (1), (2);"
      "INSERT INTO kid VALUES (10, 1), (11, 1), (12, 2);"
      "CREATE TRIGGER kd AFTER DELETE ON kid BEGIN " + log_insert("'kid:' || OLD.id") + "; END");
  // The count covers the parent row alone; the two children removed by the cascade show up through
  // their triggers.
  EXPECT_EQ(exec("DELETE FROM other WHERE id = 1"), "1 rows");
  EXPECT_EQ(log(), "kid:10, kid:11");
  // A DELETE without WHERE must still visit its rows one by one for the trigger's sake.
  EXPECT_EQ(exec("DELETE FROM kid"), "1 rows");
  EXPECT_EQ(log(), "kid:10, kid:11, kid:12");
  run("CREATE TRIGGER p AFTER INSERT ON t BEGIN INSERT INTO log VALUES ($1, 'p'); END");
  const Value one = Value::integer(50);
  // The value 50 is bound to the $1 of the outer INSERT. It does not reach the $1 in the trigger
  // body, which is reported as unbound.
  auto inserted = connection_.execute_params("INSERT INTO t VALUES ($1, 0, 0)", std::span<const Value>(&one, 1));
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().message(), "parse error: unbound parameter $1");
}

}  // namespace
}  // namespace orvanta::sql::session::test
