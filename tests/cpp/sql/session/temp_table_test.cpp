// TEMP tables: the internal name, the alias the session resolves, one per
// session, what ROLLBACK and a failed statement leave, and the drop when the
// connection ends.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sql/catalog/definition_rows.h"
#include "sql/catalog/schema_rows.h"
#include "txn/integrity_issue.h"
#include "sql/session/session.h"
#include "session_test_support.h"
#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

// Each test opens its own in-memory database, runs SQL through one or more connections on it and
// compares outcome texts, table lists or stored rows. The function here builds the stored name to
// expect from the session id and the lower-case table name, so it needs the connection to be alive
// when it is called. Tests about the end of a connection put it in an inner block and then look
// from another connection, which either rereads its catalog or is opened after the block. The last
// two tests write altered catalog rows straight through a write transaction, then open a new
// connection that has to cope with them.
std::string internal_name(const Connection& connection, std::string_view name) {
  return fmt::format("__temp_{}_{}", connection.session_id(), name);
}

TEST(TempTables, LiveUnderAnInternalNameReachedByTheUsersName) {
  auto db = memory_db();
  Connection connection = connect(db);
  ASSERT_EQ(outcome(connection.execute("CREATE TEMP TABLE Scratch (a INT PRIMARY KEY, b TEXT)")), "ok");
  // Created as Scratch but stored with the lower-case name; the internal name is the one that
  // tables() and stored_rows() work with.
  EXPECT_EQ(connection.tables(), std::vector<std::string>{internal_name(connection, "scratch")});
  ASSERT_EQ(outcome(connection.execute("INSERT INTO scratch VALUES (1, 'x')")), "ok");
  EXPECT_EQ(stored_rows(*db, connection, internal_name(connection, "scratch")), std::vector<RowText>{"1|x"});

  // The clash is found through the session's alias, since the stored name differs from 'scratch'.
  // IF NOT EXISTS turns the same clash into "ok", even when the name is spelled in upper case.
  EXPECT_EQ(outcome(connection.execute("CREATE TEMP TABLE scratch (a INT PRIMARY KEY)")),
            "table 'scratch' already exists");
  EXPECT_EQ(outcome(connection.execute("CREATE TEMP TABLE IF NOT EXISTS SCRATCH (a INT PRIMARY KEY)")), "ok");

  // Another session has a TEMP table of the same name of its own.
  Connection other = connect(db);
  // The session id is part of the stored name, so the two tables do not collide in the shared
  // catalog.
  EXPECT_EQ(outcome(other.execute("CREATE TEMP TABLE scratch (a INT PRIMARY KEY)")), "ok");
}

TEST(TempTables, ANameTakenByATableIsRefused) {
  auto db = memory_db();
  Connection connection = connect(db);
  ASSERT_TRUE(connection.execute("CREATE TABLE t (a INT PRIMARY KEY)"));
  // The match ignores case, but the message quotes the name as the statement spelled it: T, not t.
  EXPECT_EQ(outcome(connection.execute("CREATE TEMP TABLE T (a INT PRIMARY KEY)")), "table 'T' already exists");
  EXPECT_EQ(outcome(connection.execute("CREATE TEMP TABLE IF NOT EXISTS t (a INT PRIMARY KEY)")), "ok");
  // The "ok" of IF NOT EXISTS made nothing: a second table would show up here under its __temp_
  // name.
  EXPECT_EQ(connection.tables(), std::vector<std::string>{"t"});
}

TEST(TempTables, RollbackAndFailuresLeaveNoAlias) {
  auto db = memory_db();
  Connection connection = connect(db);
  Session& session = connection.session_for_internal_use();
  EXPECT_EQ(outcome(connection.execute("CREATE TEMP TABLE x (a INT)")), "primary key required");
  // The session's own list and the catalog's alias map are separate state, and a failed CREATE
  // must leave both empty. A leftover alias would make x resolve to a table that was never made.
  EXPECT_TRUE(session.temp_tables.empty());
  EXPECT_TRUE(session.catalog.temp_aliases().empty());

  ASSERT_TRUE(connection.execute("BEGIN"));
  ASSERT_EQ(outcome(connection.execute("CREATE TEMP TABLE x (a INT PRIMARY KEY)")), "ok");
  ASSERT_EQ(outcome(connection.execute("INSERT INTO x VALUES (1)")), "ok");
  ASSERT_TRUE(connection.execute("ROLLBACK"));
  // The alias was added inside the transaction, so ROLLBACK has to take it back along with the
  // table. The INSERT below then fails on the user's name x, not on an internal one.
  EXPECT_TRUE(session.catalog.temp_aliases().empty());
  EXPECT_EQ(outcome(connection.execute("INSERT INTO x VALUES (1)")), "table 'x' not found");
}

TEST(TempTables, DroppedWhenTheConnectionEnds) {
  auto db = memory_db();
  // Outlives the connection under test, so that there is a session left to look at the catalog
  // from.
  Connection keeper = connect(db);
  std::string name;
  {
    Connection connection = connect(db);
    ASSERT_TRUE(connection.execute("CREATE TEMP TABLE x (a INT PRIMARY KEY, b TEXT UNIQUE)"));
    // Copied out while the session id can still be asked for.
    name = internal_name(connection, "x");
    // keeper connected before the table was made, so it rereads the catalog before it lists. It
    // sees the other session's table under the internal name. The same refresh is needed again
    // after the block to see the drop.
    ASSERT_TRUE(keeper.refresh_catalog());
    EXPECT_EQ(keeper.tables(), std::vector<std::string>{name});
  }
  ASSERT_TRUE(keeper.refresh_catalog());
  EXPECT_TRUE(keeper.tables().empty());
}

// A TEMP table's triggers go with it: listed while it lives, and neither
// listed nor holding their names once its connection ended.
TEST(TempTables, TriggersGoWithTheTable) {
  auto db = memory_db();
  Connection keeper = connect(db);
  ASSERT_TRUE(keeper.execute("CREATE TABLE log (a INT PRIMARY KEY)"));
  const char* list = "SELECT trigger_name FROM information_schema.triggers";
  {
    Connection connection = connect(db);
    ASSERT_TRUE(connection.execute("CREATE TEMP TABLE x (a INT PRIMARY KEY)"));
    ASSERT_EQ(outcome(connection.execute("CREATE TRIGGER tx AFTER INSERT ON x BEGIN INSERT INTO log VALUES (NEW.a); END")),
              "ok");
    // Fires the trigger, which copies 7 into the permanent table log. That row outlives the TEMP
    // table and shows below that the trigger really ran.
    ASSERT_TRUE(connection.execute("INSERT INTO x VALUES (7)"));
    ASSERT_EQ(connection.query(list)->rows.size(), 1u);
  }
  ASSERT_TRUE(keeper.refresh_catalog());
  EXPECT_TRUE(keeper.query(list)->rows.empty());
  ASSERT_EQ(keeper.query("SELECT a FROM log")->rows.size(), 1u);
  // Reusing the name tx on another table shows that the name is free again, which an empty listing
  // alone would not prove.
  ASSERT_TRUE(keeper.execute("CREATE TABLE y (a INT PRIMARY KEY)"));
  EXPECT_EQ(outcome(keeper.execute("CREATE TRIGGER tx AFTER INSERT ON y BEGIN SELECT 1; END")), "ok");
}

TEST(TempTables, DropWaitsWhileAnotherConnectionWrites) {
  auto db = memory_db();
  Connection writer = connect(db);
  ASSERT_TRUE(writer.execute("CREATE TABLE t (a INT PRIMARY KEY)"));
  {
    Connection connection = connect(db);
    ASSERT_TRUE(connection.execute("CREATE TEMP TABLE x (a INT PRIMARY KEY)"));
    // BEGIN takes the only writer slot at once. It has to come before the closing brace, so that
    // the drop made by the ending connection finds the slot taken.
    ASSERT_TRUE(writer.execute("BEGIN"));
  }  // the writer is busy: the drop stays queued
  ASSERT_TRUE(writer.execute("INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(writer.execute("COMMIT"));
  Connection next = connect(db);  // drains the queue before it reads the catalog
  // If the queued drop had been lost, the internal name of x would be listed next to t.
  EXPECT_EQ(next.tables(), std::vector<std::string>{"t"});
}

TEST(TempTables, APermanentTableMayNotReferenceOne) {
  auto db = memory_db();
  Connection connection = connect(db);
  ASSERT_TRUE(connection.execute("CREATE TEMP TABLE p (id INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(connection.execute("CREATE TABLE c (id INTEGER PRIMARY KEY)"));
  const char* refused = "unsupported: constraints on permanent tables may reference only permanent tables";
  // The rule is tried in its three spellings: on a column, as a table constraint and through ALTER
  // TABLE. The last case shows that one TEMP table may reference another.
  const SqlCase cases[] = {
      {"CREATE TABLE c2 (id INTEGER PRIMARY KEY, q INTEGER REFERENCES p(id))", refused},
      {"CREATE TABLE c2 (id INTEGER PRIMARY KEY, q INTEGER, FOREIGN KEY (q) REFERENCES p (id))", refused},
      {"ALTER TABLE c ADD COLUMN q INTEGER REFERENCES p(id)", refused},
      {"CREATE TEMP TABLE c3 (id INTEGER PRIMARY KEY, q INTEGER REFERENCES p(id))", "ok"},
  };
  for (const SqlCase& k : cases) EXPECT_EQ(outcome(connection.execute(k.sql)), k.expected) << k.sql;
  // The refused ALTER must not leave its column behind: c still has id alone, so the count is 1.
  EXPECT_EQ(connection.query("SELECT count(*) FROM information_schema.columns WHERE table_name = 'c'")->rows[0][0].to_display(),
            "1");
}

// A key whose table is gone (written before such keys were refused): the
// database opens, the key's column can be dropped, and the table serves on.
TEST(TempTables, AKeyToATableThatIsGoneDoesNotKeepTheDatabaseShut) {
  auto db = memory_db();
  {
    Connection connection = connect(db);
    ASSERT_TRUE(connection.execute("CREATE TABLE p (id INTEGER PRIMARY KEY)"));
    ASSERT_TRUE(connection.execute("CREATE TABLE c (id INTEGER PRIMARY KEY, q INTEGER REFERENCES p(id))"));
    // A NULL in q needs no matching row in p, so rows can be added whether or not the key's table
    // exists.
    ASSERT_TRUE(connection.execute("INSERT INTO c VALUES (1, NULL)"));
    // This is a copy. Only the stored row gets the changed key; the schema held by the open
    // session stays as it was, which is why the checks use connections opened after this block.
    TableSchema c = *connection.session_for_internal_use().catalog.lookup_table("c");
    c.foreign_keys[0].foreign_table = "gone";
    auto txn = db->txn_manager().begin_write();
    // The first test is for the result and the second for the transaction it holds; **txn below
    // dereferences both.
    ASSERT_TRUE(txn && *txn);
    ASSERT_TRUE(catalog::write_schema_row(**txn, c));
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  }
  Connection again = connect(db);
  // Runs the integrity check anew on each call, so that the same question can be put before and
  // after the column is dropped.
  const auto findings = [&] {
    auto report = db->check_integrity(true);
    EXPECT_TRUE(report);
    std::vector<std::string> out;
    for (const IntegrityIssue& issue : report->issues) out.push_back(issue.message());
    return out;
  };
  EXPECT_EQ(findings(), std::vector<std::string>{"table `c` has a foreign key to table `gone`, which does not exist"});
  EXPECT_EQ(outcome(again.execute("INSERT INTO c VALUES (2, NULL)")), "ok");
  // The stored key names `gone` by now, so nothing refers to p any more and it can be dropped.
  EXPECT_EQ(outcome(again.execute("DROP TABLE p")), "ok");
  EXPECT_EQ(outcome(again.execute("ALTER TABLE c DROP COLUMN q")), "ok");
  EXPECT_TRUE(findings().empty());
  EXPECT_EQ(outcome(again.execute("INSERT INTO c VALUES (3)")), "ok");
  // Row 1 from the first connection, row 2 added beside the broken key and row 3 added after the
  // column went.
  EXPECT_EQ(again.query("SELECT count(*) FROM c")->rows[0][0].to_display(), "3");
  // A new connection loads the catalog from storage, which shows that the key is gone there and
  // not just in the memory of the session that dropped it.
  Connection third = connect(db);
  EXPECT_TRUE(third.session_for_internal_use().catalog.lookup_table("c")->foreign_keys.empty());
}

// A materialized view whose query names a TEMP table (stored before that was
// refused): a refresh in a session holding a TEMP table of that name does
// not take its rows.
TEST(TempTables, NeverGiveAMaterializedViewTheirRows) {
  auto db = memory_db();
  {
    Connection connection = connect(db);
    ASSERT_TRUE(connection.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT)"));
    ASSERT_TRUE(connection.execute("INSERT INTO t VALUES (1, 'kept')"));
    ASSERT_TRUE(connection.execute("CREATE MATERIALIZED VIEW m AS SELECT id, a FROM t"));
    ASSERT_TRUE(connection.execute("CREATE UNIQUE INDEX mu ON m (id)"));
    catalog::MatviewDef m = *connection.session_for_internal_use().catalog.lookup_matview("m");
    // Only the stored definition changes. The view keeps the row it was filled with from t.
    m.select_sql = "SELECT id, a FROM tt";
    auto txn = db->txn_manager().begin_write();
    ASSERT_TRUE(txn && *txn);
    ASSERT_TRUE(catalog::write_matview_row(**txn, m));
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  }
  Connection connection = connect(db);
  // The columns match those the view's query selects, so only the refusal keeps row 99 out of m.
  ASSERT_TRUE(connection.execute("CREATE TEMP TABLE tt (id INTEGER PRIMARY KEY, a TEXT)"));
  ASSERT_TRUE(connection.execute("INSERT INTO tt VALUES (99, 'temp')"));
  for (const char* refresh : {"REFRESH MATERIALIZED VIEW m", "REFRESH MATERIALIZED VIEW CONCURRENTLY m"}) {
    EXPECT_EQ(outcome(connection.execute(refresh)),
              "unsupported: materialized views must not use temporary tables or views")
        << refresh;
  }
  // A refused refresh neither empties nor replaces the view: the row it got when it was created is
  // still there.
  EXPECT_EQ(connection.query("SELECT id, a FROM m")->rows.size(), 1u);
  EXPECT_EQ(connection.query("SELECT a FROM m")->rows[0][0].to_display(), "kept");
}

}  // namespace
}  // namespace orvanta::sql::session::test
