// DROP TABLE and TRUNCATE on the stored state the session cannot create yet:
// trigger rows, a persisted ANN segment tree, and an index tree that went
// missing.
#include <gtest/gtest.h>

#include "ddl_test_support.h"
#include "sql/catalog/definition_rows.h"
#include "sql/ddl/drop_table.h"

namespace orvanta::sql::ddl::test {
namespace {

// Answers the name-in-use question from the catalog alone: a name is taken when a table lookup
// finds it.
bool taken(const catalog::Catalog& catalog, std::string_view name) { return catalog.lookup_table(name) != nullptr; }

// Each test starts from the same committed state: t with one row, a unique index, two triggers and
// a segment tree, and other with one trigger that must outlive whatever happens to t. The tests
// open their own writer and load the catalog in it before they run a statement.
class DropTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(d.create("CREATE TABLE t (a INT PRIMARY KEY, b TEXT UNIQUE)"), "");
    ASSERT_EQ(d.create("CREATE TABLE other (a INT PRIMARY KEY)"), "");
    auto txn = d.db.writer();
    ASSERT_TRUE(d.catalog.load(d.engine(), *txn));
    const TableSchema t = *d.catalog.lookup_table("t");
    put_row(*txn, t, {Value::integer(1), Value::text("one")});
    for (const char* name : {"t_audit", "t_check"}) {
      catalog::TriggerDef trigger;
      trigger.name = name;
      trigger.table_name = "t";
      trigger.events.push_back({});
      trigger.body_sql = "SELECT 1";
      // The trigger goes to the stored rows and to the catalog in memory, because the tests check
      // the two sides separately: trigger_rows() reads storage, table_triggers() reads the
      // catalog.
      ASSERT_TRUE(catalog::write_trigger_row(*txn, trigger));
      d.catalog.insert_trigger(trigger);
    }
    catalog::TriggerDef kept;
    kept.name = "other_audit";
    kept.table_name = "other";
    kept.events.push_back({});
    kept.body_sql = "SELECT 1";
    ASSERT_TRUE(catalog::write_trigger_row(*txn, kept));
    d.catalog.insert_trigger(kept);
    // The tree is created empty; the tests look only at whether it exists.
    ASSERT_TRUE(txn->create_table(ann_segment_tree_name("t")));
    const std::uint64_t generation = commit_ok(std::move(txn));
    d.catalog.note_commit(*d.db.manager, generation);
  }

  // Counts committed trigger rows through a fresh read transaction, so changes still open in a
  // writer do not show. The key is the bytes of the name without a terminator.
  std::size_t trigger_rows() {
    auto read = d.db.manager->begin_read();
    std::size_t count = 0;
    for (const char* name : {"t_audit", "t_check", "other_audit"}) {
      auto row = read->table_get(catalog::kTriggersTree,
                                 {reinterpret_cast<const std::uint8_t*>(name), std::string_view(name).size()});
      EXPECT_TRUE(row);
      if (row && *row) ++count;
    }
    return count;
  }

  DdlDb d;
  NameInUse in_use = [this](std::string_view name) { return taken(d.catalog, name); };
};

TEST_F(DropTableTest, DropRemovesTriggersAndTheAnnSegmentWithTheTable) {
  ASSERT_EQ(trigger_rows(), 3u);
  ASSERT_TRUE(d.tree_exists("__annseg_t"));
  auto txn = d.db.writer();
  ASSERT_TRUE(d.catalog.load(d.engine(), *txn));
  // The upper-case name must find the table created as t.
  frontend::DropTableStmt stmt{"T", false};
  ASSERT_TRUE(execute_drop_table(*txn, d.catalog, stmt, in_use));
  commit_ok(std::move(txn));
  EXPECT_EQ(trigger_rows(), 1u);  // the other table's trigger stays
  EXPECT_FALSE(d.catalog.table_triggers().contains(std::string_view("t")));
  EXPECT_TRUE(d.catalog.table_triggers().contains(std::string_view("other")));
  // The index tree name is "__idx_" + table + "_" + index, here with t and __uq_t_0, the index
  // made for the UNIQUE column.
  for (const char* tree : {"t", "__annseg_t", "__idx_t___uq_t_0"}) EXPECT_FALSE(d.tree_exists(tree)) << tree;
  EXPECT_FALSE(d.catalog.lookup_table("t"));
}

TEST_F(DropTableTest, TruncateDropsTheAnnSegmentAndKeepsTriggers) {
  auto txn = d.db.writer();
  ASSERT_TRUE(d.catalog.load(d.engine(), *txn));
  // Read after the load, so the comparison below covers the truncate alone.
  const std::uint64_t generation = d.catalog.generation();
  const std::vector<std::string> names{"t"};
  auto removed = execute_truncate(*txn, d.catalog, names, in_use);
  ASSERT_TRUE(removed) << removed.error().message();
  // The count is the single row stored by SetUp.
  EXPECT_EQ(*removed, 1u);
  EXPECT_TRUE(d.catalog.table_changed("t"));
  EXPECT_EQ(d.catalog.generation(), generation);  // definitions unchanged
  commit_ok(std::move(txn));
  EXPECT_FALSE(d.tree_exists("__annseg_t"));
  EXPECT_TRUE(d.tree_exists("t"));
  EXPECT_EQ(trigger_rows(), 3u);
}

TEST_F(DropTableTest, AMissingIndexTreeFailsTheDropAndLeavesTheCatalog) {
  {
    auto txn = d.db.writer();
    // Removes the tree behind the catalog's back: the definition of t still lists the index.
    ASSERT_TRUE(txn->drop_table("__idx_t___uq_t_0"));
    commit_ok(std::move(txn));
  }
  auto txn = d.db.writer();
  ASSERT_TRUE(d.catalog.load(d.engine(), *txn));
  frontend::DropTableStmt stmt{"t", false};
  auto dropped = execute_drop_table(*txn, d.catalog, stmt, in_use);
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().get_if<SqlError::Storage>()) << dropped.error().message();
  // The catalog entries must still be there after the storage error, both the table and its
  // triggers.
  EXPECT_TRUE(d.catalog.lookup_table("t"));
  EXPECT_TRUE(d.catalog.table_triggers().contains(std::string_view("t")));
}

}  // namespace
}  // namespace orvanta::sql::ddl::test
