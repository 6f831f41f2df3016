// CREATE TABLE as SQL text through a connection: the errors users see, and
// what a failed DDL statement leaves behind.
#include <gtest/gtest.h>

#include "session_test_support.h"

namespace orvanta::sql::session::test {
namespace {

// The statements run in order on one connection, so the rows depend on each other: the first
// creates t, and the next three run against a catalog that already holds it.
TEST(CreateTableThroughConnection, StatementsAndOutcomes) {
  struct Case {
    const char* sql;
    const char* outcome;
  };
  // Names match without regard to case, yet a message quotes the spelling of the statement at
  // hand: T collides with t but is reported as 'T', and A followed by a is reported as a.
  const Case cases[] = {
      {"CREATE TABLE t (a INT PRIMARY KEY, b TEXT)", "ok"},
      {"CREATE TABLE t (a INT PRIMARY KEY)", "table 't' already exists"},
      {"CREATE TABLE T (a INT PRIMARY KEY)", "table 'T' already exists"},
      {"CREATE TABLE IF NOT EXISTS t (x INT PRIMARY KEY)", "ok"},
      {"CREATE TABLE nokey (a INT, b TEXT)", "primary key required"},
      {"CREATE TABLE dup (A INT PRIMARY KEY, a TEXT)", "duplicate column: a"},
      {"CREATE TABLE gen (a INT PRIMARY KEY, b INT GENERATED ALWAYS AS (a + 1) STORED, "
       "c INT GENERATED ALWAYS AS (b * 2) STORED)",
       "GENERATED column 'c' cannot reference another generated column"},
  };
  auto db = memory_db();
  Connection connection = connect(db);
  for (const Case& c : cases) EXPECT_EQ(outcome(connection.execute(c.sql)), c.outcome) << c.sql;

  // IF NOT EXISTS kept the first definition; the failed ones left nothing.
  const auto t = connection.table_schema("T");
  // Stops the test here if the lookup is empty, since t is dereferenced next.
  ASSERT_TRUE(t);
  // Two columns means a and b; the IF NOT EXISTS definition, with x alone, would give 1.
  EXPECT_EQ(t->columns.size(), 2u);
  for (const char* name : {"nokey", "dup", "gen"}) EXPECT_FALSE(connection.table_schema(name)) << name;
  EXPECT_FALSE(connection.table_schema("unknown"));
}

// Column a carries no NOT NULL of its own, so the refusal can only come from the table-level
// PRIMARY KEY clause.
TEST(CreateTableThroughConnection, PrimaryKeyColumnsAreNotNull) {
  auto db = memory_db();
  Connection connection = connect(db);
  ASSERT_TRUE(connection.execute("CREATE TABLE t (a INT, b TEXT, PRIMARY KEY (a))"));
  EXPECT_EQ(outcome(connection.execute("INSERT INTO t VALUES (NULL, 'x')")), "NOT NULL constraint failed: a");
}

TEST(CreateTableThroughConnection, InsideATransactionTheTableIsSeenAndRollbackForgetsIt) {
  auto db = memory_db();
  Connection connection = connect(db);
  ASSERT_TRUE(connection.execute("BEGIN"));
  // Must succeed, or the lookup after ROLLBACK would find nothing for the wrong reason.
  ASSERT_EQ(outcome(connection.execute("CREATE TABLE t (a INT PRIMARY KEY)")), "ok");
  EXPECT_EQ(outcome(connection.execute("INSERT INTO t VALUES (1)")), "ok");
  ASSERT_TRUE(connection.execute("ROLLBACK"));
  EXPECT_FALSE(connection.table_schema("t"));
  EXPECT_EQ(outcome(connection.execute("INSERT INTO t VALUES (1)")), "table 't' not found");
}

TEST(CreateTableThroughConnection, ATableCreatedElsewhereBecomesVisible) {
  auto db = memory_db();
  Connection reader = connect(db);
  Connection writer = connect(db);
  ASSERT_TRUE(writer.execute("CREATE TABLE items (a INT PRIMARY KEY)"));
  // The reader connected before the table was created, and another connection's commit alone does
  // not update its catalog.
  EXPECT_FALSE(reader.table_schema("items"));
  ASSERT_TRUE(reader.execute("BEGIN READ ONLY"));
  ASSERT_TRUE(reader.refresh_catalog());  // inside a transaction: unchanged
  ASSERT_TRUE(reader.execute("COMMIT"));
  ASSERT_TRUE(reader.refresh_catalog());
  EXPECT_TRUE(reader.table_schema("Items"));
  // The list gives the name as created, although the lookup above used another case.
  EXPECT_EQ(reader.tables(), std::vector<std::string>{"items"});
}

}  // namespace
}  // namespace orvanta::sql::session::test
