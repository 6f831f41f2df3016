// SAVEPOINT, RELEASE and ROLLBACK TO as SQL text: scripts of statements with
// their outcomes and the rows committed at the end, then the restore of the
// catalog, the TEMP-table list and the session zones.
#include <gtest/gtest.h>

#include "session_test_support.h"
#include "sql/session/session.h"

namespace orvanta::sql::session::test {
namespace {

// Replays SQL statements against an in-memory database and compares each outcome string, then the
// state left behind. The table-driven part pairs a list of steps with the rows expected in t, and
// one test runs each list through a connection of its own. Two further tests look past the rows
// into the live session: they hold a reference to it, change tables or time zones after a
// savepoint, and check what ROLLBACK TO puts back. The steps within a script depend on each other,
// since transaction and savepoint state carries over from one statement to the next.
struct SavepointScript {
  const char* name;
  std::vector<Step> steps;
  // An empty list is an expectation too: t must then hold no rows at all, as when the insert was
  // rolled back or the commit failed.
  std::vector<RowText> committed;  // rows of t afterwards
};

// Expected rows follow from where each savepoint stands. In the first script row 20 goes in before
// the second `s` and row 21 after it; ROLLBACK TO keeps the savepoint it returns to, so both
// rollbacks land on the newer `s` and 20|a survives. The two poisoning scripts differ in the same
// way: a savepoint set before the failing insert brings the transaction back to work, while one
// set after it returns to a state that had already failed, so even COMMIT reports kFailed.
const std::vector<SavepointScript>& savepoint_scripts() {
  // Built on the first call and kept for the life of the program, which is what makes returning a
  // reference valid.
  static const std::vector<SavepointScript> all = {
      {"two savepoints of one name: each rollback returns to the newer one",
       {{"BEGIN", "ok"},
        {"SAVEPOINT s", "ok"},
        {"INSERT INTO t VALUES (20, 'a')", "ok"},
        {"SAVEPOINT s", "ok"},
        {"INSERT INTO t VALUES (21, 'b')", "ok"},
        {"ROLLBACK TO s", "ok"},
        {"ROLLBACK TO s", "ok"},
        {"COMMIT", "ok"}},
       {"20|a"}},
      {"rollback to undoes the insert and the transaction goes on",
       {{"BEGIN", "ok"},
        {"SAVEPOINT a", "ok"},
        {"INSERT INTO t VALUES (1, 'a')", "ok"},
        {"ROLLBACK TO a", "ok"},
        {"INSERT INTO t VALUES (2, 'b')", "ok"},
        {"COMMIT", "ok"}},
       {"2|b"}},
      {"rollback to without writes in between",
       {{"BEGIN", "ok"},
        {"INSERT INTO t VALUES (1, 'a')", "ok"},
        {"SAVEPOINT a", "ok"},
        {"ROLLBACK TO a", "ok"},
        {"COMMIT", "ok"}},
       {"1|a"}},
      {"pending savepoints share the restore point of the first write",
       {{"BEGIN", "ok"},
        {"SAVEPOINT a", "ok"},
        {"SAVEPOINT b", "ok"},
        {"INSERT INTO t VALUES (1, 'a')", "ok"},
        {"ROLLBACK TO b", "ok"},
        {"INSERT INTO t VALUES (2, 'b')", "ok"},
        {"ROLLBACK TO a", "ok"},
        {"INSERT INTO t VALUES (3, 'c')", "ok"},
        {"COMMIT", "ok"}},
       {"3|c"}},
      {"a savepoint rolled past is gone",
       {{"BEGIN", "ok"},
        {"SAVEPOINT a", "ok"},
        {"SAVEPOINT b", "ok"},
        {"INSERT INTO t VALUES (1, 'a')", "ok"},
        {"ROLLBACK TO a", "ok"},
        {"RELEASE b", "savepoint 'b' does not exist"},
        {"ROLLBACK TO b", "savepoint 'b' does not exist"},
        {"RELEASE SAVEPOINT a", "ok"},
        {"ROLLBACK TO a", "savepoint 'a' does not exist"},
        {"COMMIT", "ok"}},
       {}},
      {"release keeps the changes and drops the newer savepoints",
       {{"BEGIN", "ok"},
        {"SAVEPOINT a", "ok"},
        {"INSERT INTO t VALUES (1, 'a')", "ok"},
        {"SAVEPOINT b", "ok"},
        {"INSERT INTO t VALUES (2, 'b')", "ok"},
        {"RELEASE a", "ok"},
        {"ROLLBACK TO b", "savepoint 'b' does not exist"},
        {"COMMIT", "ok"}},
       {"1|a", "2|b"}},
      {"outside a transaction",
       {{"SAVEPOINT a", "no active transaction"},
        {"RELEASE a", "no active transaction"},
        {"ROLLBACK TO a", "no active transaction"},
        {"INSERT INTO t VALUES (1, 'a')", "ok"}},
       {"1|a"}},
      {"a read-only transaction has no savepoints",
       {{"BEGIN READ ONLY", "ok"},
        {"SAVEPOINT a", "no active transaction"},
        {"RELEASE a", "savepoint 'a' does not exist"},
        {"ROLLBACK TO SAVEPOINT a", "savepoint 'a' does not exist"},
        {"COMMIT", "ok"}},
       {}},
      {"commit and rollback empty the stack",
       {{"BEGIN", "ok"},
        {"SAVEPOINT a", "ok"},
        {"COMMIT", "ok"},
        {"BEGIN", "ok"},
        {"ROLLBACK TO a", "savepoint 'a' does not exist"},
        {"SAVEPOINT b", "ok"},
        {"ROLLBACK", "ok"},
        {"BEGIN", "ok"},
        {"RELEASE b", "savepoint 'b' does not exist"},
        {"ROLLBACK", "ok"}},
       {}},
      {"rollback to revives a transaction poisoned by a half-done insert",
       {{"BEGIN", "ok"},
        {"INSERT INTO t VALUES (1, 'a')", "ok"},
        {"SAVEPOINT a", "ok"},
        {"INSERT INTO t VALUES (2, 'b'), (1, 'c')", "duplicate primary key"},
        {"INSERT INTO t VALUES (3, 'd')", kFailed},
        {"SAVEPOINT late", "ok"},
        {"ROLLBACK TO a", "ok"},
        {"INSERT INTO t VALUES (3, 'd')", "ok"},
        {"COMMIT", "ok"}},
       {"1|a", "3|d"}},
      {"a savepoint taken after the poisoning does not revive it",
       {{"BEGIN", "ok"},
        {"INSERT INTO t VALUES (2, 'b'), (2, 'c')", "duplicate primary key"},
        {"SAVEPOINT a", "ok"},
        {"ROLLBACK TO a", "ok"},
        {"INSERT INTO t VALUES (3, 'd')", kFailed},
        {"COMMIT", kFailed}},
       {}},
      {"rollback to undoes a truncate",
       {{"BEGIN", "ok"},
        {"INSERT INTO t VALUES (1, 'a')", "ok"},
        {"SAVEPOINT a", "ok"},
        {"TRUNCATE t", "ok"},
        {"INSERT INTO t VALUES (2, 'b')", "ok"},
        {"ROLLBACK TO a", "ok"},
        {"INSERT INTO t VALUES (3, 'c')", "ok"},
        {"COMMIT", "ok"}},
       {"1|a", "3|c"}},
      {"names are compared as lowered by the parser",
       {{"BEGIN", "ok"},
        {"SAVEPOINT Upper", "ok"},
        {"INSERT INTO t VALUES (1, 'a')", "ok"},
        {"ROLLBACK TO upper", "ok"},
        {"COMMIT", "ok"}},
       {}},
  };
  return all;
}

TEST(Savepoints, EachStatementHasItsOutcome) {
  for (const SavepointScript& script : savepoint_scripts()) {
    SCOPED_TRACE(script.name);
    // A new database per script, because the scripts reuse the same keys: a row 1 left by an
    // earlier one would turn the next insert of 1 into a duplicate primary key.
    auto db = memory_db();
    Connection connection = connect(db);
    ASSERT_EQ(outcome(connection.execute("CREATE TABLE t (a INT PRIMARY KEY, b TEXT)")), "ok");
    for (const Step& step : script.steps) {
      // EXPECT rather than ASSERT, so a wrong outcome is reported and the remaining steps and
      // scripts still run.
      EXPECT_EQ(outcome(connection.execute(step.sql)), step.outcome) << step.sql;
    }
    // Holds for the script whose COMMIT fails as well: the failed commit must still end the
    // transaction.
    EXPECT_FALSE(connection.in_transaction());
    EXPECT_EQ(stored_rows(*db, connection, "t"), script.committed);
  }
}

TEST(Savepoints, RollbackToForgetsTablesCreatedAfterTheSavepoint) {
  auto db = memory_db();
  Connection connection = connect(db);
  // Bound once and read again after later statements, so the checks see the session as each
  // statement leaves it.
  Session& session = connection.session_for_internal_use();
  ASSERT_TRUE(connection.execute("BEGIN"));
  ASSERT_TRUE(connection.execute("SAVEPOINT a"));
  ASSERT_EQ(outcome(connection.execute("CREATE TEMP TABLE x (a INT PRIMARY KEY)")), "ok");
  ASSERT_EQ(outcome(connection.execute("CREATE TABLE y (a INT PRIMARY KEY)")), "ok");
  // One entry, for x; y is an ordinary table and is not listed here.
  EXPECT_EQ(session.temp_tables.size(), 1u);
  ASSERT_EQ(outcome(connection.execute("ROLLBACK TO a")), "ok");
  EXPECT_TRUE(session.temp_tables.empty());
  // The catalog keeps its own record of TEMP names apart from the session's list, so the rollback
  // has to clear both.
  EXPECT_FALSE(session.catalog.temp_aliases().contains(std::string_view("x")));
  // These two failures must not poison the transaction, since the CREATE TABLE and COMMIT after
  // them are expected to succeed.
  EXPECT_EQ(outcome(connection.execute("INSERT INTO x VALUES (1)")), "table 'x' not found");
  EXPECT_EQ(outcome(connection.execute("INSERT INTO y VALUES (1)")), "table 'y' not found");
  // The names are free again, in the same transaction.
  EXPECT_EQ(outcome(connection.execute("CREATE TABLE y (a INT PRIMARY KEY)")), "ok");
  ASSERT_EQ(outcome(connection.execute("COMMIT")), "ok");
  // This y comes from the second CREATE TABLE, after the rollback; x was not created again, so it
  // has no schema.
  EXPECT_TRUE(connection.table_schema("y").has_value());
  EXPECT_FALSE(connection.table_schema("x").has_value());
}

TEST(Savepoints, RollbackToRestoresTheSessionZones) {
  auto db = memory_db();
  Connection connection = connect(db);
  Session& session = connection.session_for_internal_use();
  for (const char* sql : {"BEGIN", "SET TIME ZONE 'Europe/Paris'", "SAVEPOINT a", "SET TIME ZONE 'Asia/Tokyo'",
                          "INSERT INTO t VALUES (1)"}) {
    (void)connection.execute(sql);  // t does not exist: the failed insert writes nothing
  }
  // Shows that the second zone was in force despite the failed insert, so the rollback below has a
  // change to undo.
  EXPECT_EQ(session.time_zone.name, "Asia/Tokyo");
  ASSERT_EQ(outcome(connection.execute("ROLLBACK TO a")), "ok");
  EXPECT_EQ(session.time_zone.name, "Europe/Paris");
  // The zone kept at COMMIT is the one in force at SAVEPOINT as well.
  ASSERT_EQ(outcome(connection.execute("COMMIT")), "ok");
  EXPECT_EQ(session.time_zone.name, "Europe/Paris");

  // SET LOCAL after the savepoint: the zone kept at COMMIT was never changed.
  for (const char* sql : {"SET TIME ZONE 'UTC'", "BEGIN", "SAVEPOINT a", "SET TIME ZONE 'Asia/Tokyo'",
                          "ROLLBACK TO a", "SET LOCAL TIME ZONE 'Europe/Paris'", "COMMIT"}) {
    ASSERT_EQ(outcome(connection.execute(sql)), "ok") << sql;
  }
  // UTC was set before BEGIN. ROLLBACK TO undoes Asia/Tokyo, and Europe/Paris, being LOCAL, ends
  // with the transaction, which leaves UTC. Seeing Asia/Tokyo here would mean the rollback had
  // restored the current zone but not the one kept for COMMIT.
  EXPECT_EQ(session.time_zone.name, "UTC");
}

}  // namespace
}  // namespace orvanta::sql::session::test
