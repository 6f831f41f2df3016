// DROP TABLE and TRUNCATE as SQL text: refusals, the trees they remove or
// empty as the committed state shows them, and TEMP tables shadowing
// permanent ones.
#include <gtest/gtest.h>

#include "session_test_support.h"
#include "sql/catalog/index_build.h"
#include "sql/session/session.h"
#include "txn/write_txn.h"

namespace orvanta::sql::session::test {
namespace {

std::uint64_t affected(const Result<ExecutionResult, SqlError>& result) {
  EXPECT_TRUE(result) << result.error().message();
  if (!result || result->as_rows_affected() == nullptr) return ~std::uint64_t{0};
  return result->as_rows_affected()->count;
}

class DropTruncateTest : public ::testing::Test {
 protected:
  void run(std::initializer_list<const char*> statements) {
    for (const char* sql : statements) ASSERT_EQ(outcome(connection.execute(sql)), "ok") << sql;
  }
  std::shared_ptr<DatabaseCore> db = memory_db();
  Connection connection = connect(db);
};

TEST_F(DropTruncateTest, DropRefusalsAndWhatTheyLeave) {
  run({"CREATE TABLE p (a INT PRIMARY KEY)", "CREATE TABLE c (x INT PRIMARY KEY, pa INT REFERENCES p (a))",
       "CREATE TABLE selfref (a INT PRIMARY KEY, up INT REFERENCES selfref (a))", "INSERT INTO p VALUES (1)"});
  struct Case {
    const char* sql;
    const char* outcome;
  };
  const Case cases[] = {
      {"DROP TABLE Missing", "table 'Missing' not found"},
      {"DROP TABLE IF EXISTS Missing", "ok"},
      {"DROP TABLE P",
       "FOREIGN KEY constraint violated: cannot drop table 'p': referenced by foreign key in 'c'"},
      {"DROP TABLE selfref", "ok"},  // its only foreign key refers to itself
      {"DROP TABLE selfref", "table 'selfref' not found"},
      {"BEGIN", "ok"},
      {"DROP TABLE p", "FOREIGN KEY constraint violated: cannot drop table 'p': referenced by foreign key in 'c'"},
      {"INSERT INTO p VALUES (2)", "ok"},  // the refusal wrote nothing: the transaction goes on
      {"COMMIT", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(connection.execute(c.sql)), c.outcome) << c.sql;
  EXPECT_EQ(tree_entries(*db, "p"), 2u);
  EXPECT_EQ(tree_entries(*db, "selfref"), std::nullopt);
}

TEST_F(DropTruncateTest, DropRemovesTheTreesAndTheCatalogRow) {
  run({"CREATE TABLE p (a INT PRIMARY KEY)", "CREATE TABLE c (x INT PRIMARY KEY, pa INT REFERENCES p (a), u TEXT UNIQUE)",
       "INSERT INTO p VALUES (1)", "INSERT INTO c VALUES (1, 1, 'one')"});
  const std::optional<TableSchema> child = connection.table_schema("c");
  ASSERT_TRUE(child);
  ASSERT_EQ(child->indexes.size(), 2u);  // the UNIQUE index and the foreign-key index
  std::vector<std::string> trees{"c"};
  for (const IndexSchema& index : child->indexes) trees.push_back(catalog::index_tree_name("c", index.name));
  for (const std::string& tree : trees) EXPECT_EQ(tree_entries(*db, tree), 1u) << tree;

  run({"DROP TABLE C", "DROP TABLE p"});
  for (const std::string& tree : trees) EXPECT_EQ(tree_entries(*db, tree), std::nullopt) << tree;
  EXPECT_EQ(tree_entries(*db, "p"), std::nullopt);
  EXPECT_EQ(tree_entries(*db, "_schema"), 0u);

  // A fresh connection reads the catalog from the committed trees.
  Connection other = connect(db);
  EXPECT_FALSE(other.table_schema("c"));
  EXPECT_EQ(outcome(other.execute("CREATE TABLE c (x INT PRIMARY KEY)")), "ok");
  EXPECT_EQ(tree_entries(*db, "c"), 0u);
}

TEST_F(DropTruncateTest, DropInsideATransactionIsUndoneByRollback) {
  run({"CREATE TABLE t (a INT PRIMARY KEY)", "INSERT INTO t VALUES (1)", "BEGIN", "SAVEPOINT s", "DROP TABLE t"});
  EXPECT_EQ(outcome(connection.execute("INSERT INTO t VALUES (2)")), "table 't' not found");
  run({"ROLLBACK TO s", "INSERT INTO t VALUES (2)", "DROP TABLE t", "ROLLBACK"});
  EXPECT_EQ(tree_entries(*db, "t"), 1u);
  run({"INSERT INTO t VALUES (3)"});
  EXPECT_EQ(tree_entries(*db, "t"), 2u);
}

TEST_F(DropTruncateTest, TruncateCountsTableRowsAndEmptiesEveryIndexTree) {
  run({"CREATE TABLE t (a INT PRIMARY KEY, b TEXT UNIQUE, c INT UNIQUE)",
       "INSERT INTO t VALUES (1,'a',1),(2,'b',2),(3,'c',3),(4,'d',4),(5,'e',5),(6,'f',6),(7,'g',7),(8,'h',8),"
       "(9,'i',9),(10,'j',10)"});
  const std::optional<TableSchema> schema = connection.table_schema("t");
  ASSERT_TRUE(schema);
  ASSERT_EQ(schema->indexes.size(), 2u);
  for (const IndexSchema& index : schema->indexes) {
    EXPECT_EQ(tree_entries(*db, catalog::index_tree_name("t", index.name)), 10u);
  }
  EXPECT_EQ(affected(connection.execute("TRUNCATE t")), 10u);
  EXPECT_EQ(tree_entries(*db, "t"), 0u);
  for (const IndexSchema& index : schema->indexes) {
    EXPECT_EQ(tree_entries(*db, catalog::index_tree_name("t", index.name)), 0u) << index.name;
  }
  // The emptied unique indexes hold no stale keys; the table keeps its schema.
  EXPECT_EQ(outcome(connection.execute("INSERT INTO t VALUES (1, 'a', 1)")), "ok");
  EXPECT_EQ(affected(connection.execute("TRUNCATE TABLE t, T")), 1u);  // listed twice: emptied twice
  EXPECT_EQ(affected(connection.execute("TRUNCATE t")), 0u);
}

TEST_F(DropTruncateTest, ARolledBackDropOfATempTableKeepsItsName) {
  run({"CREATE TEMP TABLE tt (a INT PRIMARY KEY)", "INSERT INTO tt VALUES (1)", "BEGIN", "DROP TABLE tt"});
  EXPECT_EQ(outcome(connection.execute("INSERT INTO tt VALUES (2)")), "table 'tt' not found");
  run({"ROLLBACK", "INSERT INTO tt VALUES (2)", "BEGIN", "SAVEPOINT s", "DROP TABLE tt", "ROLLBACK TO s",
       "INSERT INTO tt VALUES (3)", "COMMIT"});
  EXPECT_EQ(affected(connection.execute("TRUNCATE tt")), 3u);
}

TEST_F(DropTruncateTest, TruncateChecksEveryNameBeforeEmptyingAny) {
  run({"CREATE TABLE a (id INT PRIMARY KEY)", "CREATE TABLE b (id INT PRIMARY KEY, ref INT REFERENCES a (id))",
       "CREATE TABLE lone (id INT PRIMARY KEY)", "INSERT INTO a VALUES (1)", "INSERT INTO b VALUES (1, 1)",
       "INSERT INTO lone VALUES (1)"});
  struct Case {
    const char* sql;
    const char* outcome;
  };
  const Case cases[] = {
      {"TRUNCATE lone, Nope", "table 'nope' not found"},
      {"TRUNCATE lone, a",
       "FOREIGN KEY constraint violated: cannot truncate table 'a': referenced by foreign key in 'b'"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(connection.execute(c.sql)), c.outcome) << c.sql;
  EXPECT_EQ(tree_entries(*db, "lone"), 1u);
  EXPECT_EQ(tree_entries(*db, "a"), 1u);
  EXPECT_EQ(affected(connection.execute("TRUNCATE a, b")), 2u);
  EXPECT_EQ(tree_entries(*db, "b"), 0u);
}

TEST_F(DropTruncateTest, TruncateEmptiesTheTempTableThatShadowsAPermanentOne) {
  // Within one session CREATE TEMP TABLE refuses a name in use; the
  // shadowing arises when another connection, which does not see this
  // session's TEMP names, creates the permanent table.
  run({"CREATE TEMP TABLE t (a INT PRIMARY KEY)", "INSERT INTO t VALUES (7)", "INSERT INTO t VALUES (8)"});
  Connection other = connect(db);
  for (const char* sql : {"CREATE TABLE t (a INT PRIMARY KEY)", "INSERT INTO t VALUES (1)"}) {
    ASSERT_EQ(outcome(other.execute(sql)), "ok") << sql;
  }
  ASSERT_EQ(outcome(connection.refresh_catalog()), "ok");
  const Session& session = connection.session_for_internal_use();
  ASSERT_TRUE(session.catalog.tables().contains(std::string_view("t")));  // both are known now
  const std::string temp = session.catalog.resolve_temp_name("t");
  ASSERT_NE(temp, "t");
  EXPECT_EQ(tree_entries(*db, temp), 2u);

  EXPECT_EQ(affected(connection.execute("TRUNCATE t")), 2u);
  EXPECT_EQ(tree_entries(*db, temp), 0u);
  EXPECT_EQ(tree_entries(*db, "t"), 1u);  // the permanent table keeps its row

  // DROP TABLE takes the TEMP table and its alias; the name reaches the
  // permanent table again.
  run({"DROP TABLE t"});
  EXPECT_EQ(tree_entries(*db, temp), std::nullopt);
  EXPECT_FALSE(session.catalog.temp_aliases().contains(std::string_view("t")));
  EXPECT_EQ(tree_entries(*db, "t"), 1u);
  EXPECT_EQ(affected(connection.execute("TRUNCATE t")), 1u);
  EXPECT_EQ(tree_entries(*db, "t"), 0u);
}

// A materialized view whose table has no definition (its "_schema" row
// missing, as a sync cut between the two catalog rows in an older order left
// it) answers to nothing; DROP TABLE, CREATE TABLE or a rename onto its name
// clears it with its rows, as DROP MATERIALIZED VIEW does.
TEST(HalfArrivedMatview, DropCreateOrRenameOntoItsNameClearsIt) {
  const char* makes[] = {"DROP TABLE MV", "CREATE TABLE mv (id INT PRIMARY KEY)",
                         "ALTER TABLE other RENAME TO mv", "DROP MATERIALIZED VIEW mv"};
  for (const char* make : makes) {
    SCOPED_TRACE(make);
    std::shared_ptr<DatabaseCore> db = memory_db();
    {
      Connection first = connect(db);
      for (const char* sql : {"CREATE TABLE t (id INT PRIMARY KEY, v TEXT)", "INSERT INTO t VALUES (1, 'a')",
                              "CREATE MATERIALIZED VIEW mv AS SELECT id, v FROM t",
                              "CREATE TABLE other (id INT PRIMARY KEY)"}) {
        ASSERT_EQ(outcome(first.execute(sql)), "ok") << sql;
      }
    }
    auto write = db->txn_manager().begin_write();
    ASSERT_TRUE(write && *write);
    const std::string_view key = "mv";
    ASSERT_TRUE((*write)->table_delete("_schema", {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()}));
    ASSERT_TRUE(WriteTxn::commit(std::move(*write)));

    Connection connection = connect(db);
    EXPECT_EQ(outcome(connection.execute("DROP TABLE t")), "ok");  // nothing depends on a half view
    EXPECT_EQ(outcome(connection.execute(make)), "ok");
    EXPECT_EQ(tree_entries(*db, "_matviews"), 0u);
    EXPECT_EQ(outcome(connection.execute("DROP MATERIALIZED VIEW mv")), "table 'mv' not found");
    EXPECT_EQ(outcome(connection.execute("CREATE TABLE IF NOT EXISTS mv (id INT PRIMARY KEY)")), "ok");
    EXPECT_EQ(outcome(connection.execute("INSERT INTO mv VALUES (7)")), "ok");
    EXPECT_EQ(stored_rows(*db, connection, "mv"), std::vector<RowText>{"7"});
    Connection reopened = connect(db);  // the catalog as committed agrees
    EXPECT_TRUE(reopened.table_schema("mv"));
  }
}

}  // namespace
}  // namespace orvanta::sql::session::test
