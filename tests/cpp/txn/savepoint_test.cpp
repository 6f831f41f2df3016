// Savepoints: rollbacks restore the state at the savepoint, and no cached leaf
// outlives the page it names.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "buffer/btree_checker.h"
#include "txn/savepoint.h"
#include "txn_test_support.h"

namespace orvanta::test {
namespace {

// Each test drives one uncommitted write transaction: it fills a table, takes a savepoint, changes
// the table again, and then either keeps working or rolls back. Results are read through the same
// transaction, so nothing here depends on a commit. Two of the tests share a table of 100
// even-numbered keys, whose odd gaps leave room for later inserts between existing entries. Keys
// are zero-padded to five digits, so 2 becomes key00002 and byte order matches numeric order.
std::string savepoint_key(int i) { return fmt::format("key{:05}", i); }

// A table of two or more leaves whose first leaf holds savepoint_key(0)..savepoint_key(9) and more.
std::unique_ptr<WriteTxn> two_leaf_table(TestDb& db) {
  auto w = db.writer();
  EXPECT_TRUE(w->create_table("t").has_value());
  for (int i = 0; i < 200; i += 2) {
    EXPECT_TRUE(w->table_insert("t", bytes(savepoint_key(i)), bytes(std::string(100, 'v'))).has_value());
  }
  // A depth of at least 2 means the root is not itself a leaf, so the low keys lie in a leaf that
  // is not the right-most one.
  EXPECT_GE(w->table_state("t")->depth, 2);
  return w;
}

TEST(Savepoint, RemembersDeleteLeafOnlyWhileItIsCurrent) {
  // delete k1; savepoint; insert k2 into the same (not right-most) leaf; the
  // cached delete leaf must follow the copy the insert made.
  struct Scene {
    // Declared before the transaction, so it is built first and destroyed last.
    TestDb db;
    std::unique_ptr<WriteTxn> w;
    std::optional<Savepoint> sp;
    Scene() : w(two_leaf_table(db)) {
      EXPECT_TRUE(w->table_delete("t", bytes(savepoint_key(2))).value());
      auto taken = w->savepoint();
      EXPECT_TRUE(taken.has_value());
      // A failed EXPECT does not stop the constructor, so the result is tested before it is
      // dereferenced.
      if (taken) sp.emplace(std::move(*taken));
      EXPECT_TRUE(w->table_insert("t", bytes(savepoint_key(3)), bytes("k2")).value());
    }
  };
  {
    Scene s;
    EXPECT_TRUE(s.w->table_delete("t", bytes(savepoint_key(3))).value()) << "k2 must be found and removed";
    EXPECT_FALSE(s.w->table_get("t", bytes(savepoint_key(3))).value().has_value());
    EXPECT_EQ(check_tree(s.w->context(), *s.w->table_state("t")).error, "");
  }
  {
    // A fresh scene, because the delete in the block above already changed its own tree.
    Scene s;
    EXPECT_TRUE(s.w->table_delete("t", bytes(savepoint_key(4))).value());  // k3, same leaf
    auto k2 = s.w->table_get("t", bytes(savepoint_key(3)));
    ASSERT_TRUE(k2.has_value() && k2->has_value()) << "k2 must survive";
    EXPECT_EQ(text(**k2), "k2");
    // 100 rows, less keys 2 and 4, plus key 3, gives 99.
    EXPECT_EQ(s.w->table_info("t").value(), 100u - 2 + 1);
    EXPECT_EQ(check_tree(s.w->context(), *s.w->table_state("t")).error, "");
  }
}

TEST(Savepoint, RollbackRestoresTablesListsAndCounters) {
  TestDb db;
  auto w = two_leaf_table(db);
  const TableState before = *w->table_state("t");
  const std::size_t freed = w->context().freed_pages.size();
  const std::size_t allocated = w->context().allocated_pages.size();
  const std::uint64_t changes = w->change_count();
  auto sp = w->savepoint();
  ASSERT_TRUE(sp.has_value());
  for (int i = 1000; i < 2000; ++i) {
    ASSERT_TRUE(w->table_insert("t", bytes(savepoint_key(i)), bytes("x")).has_value());
  }
  // Removes the 25 even keys from 0 to 48, so the rollback has to bring back old rows as well as
  // drop new ones.
  for (int i = 0; i < 50; i += 2) ASSERT_TRUE(w->table_delete("t", bytes(savepoint_key(i))).value());
  ASSERT_TRUE(w->create_table("new").has_value());
  // Copied before the rollback, which cuts the list back to its earlier length; the entries past
  // that length are the pages allocated since the savepoint.
  const std::vector<PageId> later(w->context().allocated_pages.begin() + allocated,
                                  w->context().allocated_pages.end());
  ASSERT_TRUE(w->rollback_to_savepoint(std::move(*sp)).has_value());
  EXPECT_EQ(w->context().freed_pages.size(), freed);
  EXPECT_EQ(w->context().allocated_pages.size(), allocated);
  EXPECT_EQ(w->change_count(), changes);
  for (PageId id : later) EXPECT_FALSE(w->context().pages.contains(id));
  EXPECT_EQ(w->table_state("t")->entry_count, before.entry_count);
  EXPECT_EQ(w->table_state("t")->root, before.root);
  auto missing = w->open_table("new");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is<StorageError::TableNotFound>());
  const TreeCheck c = check_tree(w->context(), *w->table_state("t"));
  ASSERT_EQ(c.error, "");
  EXPECT_EQ(c.entries.size(), 100u);
  // The table was built by this same transaction, yet no page left in this map may carry its id.
  for (const auto& [id, page] : w->context().pages.entries()) EXPECT_LT(page->txn_id(), w->txn_id());
}

TEST(Savepoint, NestedSavepointsRollBackInTurn) {
  TestDb db;
  auto w = db.writer();
  ASSERT_TRUE(w->create_table("t").has_value());
  ASSERT_TRUE(w->table_insert("t", bytes("a"), bytes("1")).has_value());
  auto a = w->savepoint();
  ASSERT_TRUE(w->table_insert("t", bytes("b"), bytes("2")).has_value());
  auto b = w->savepoint();
  ASSERT_TRUE(w->table_insert("t", bytes("c"), bytes("3")).has_value());
  ASSERT_TRUE(w->rollback_to_savepoint(std::move(*b)).has_value());
  EXPECT_FALSE(w->table_get("t", bytes("c")).value().has_value());
  // Written after the inner rollback but still inside the outer savepoint, so the next rollback
  // must undo it together with "b", leaving just "a".
  ASSERT_TRUE(w->table_insert("t", bytes("d"), bytes("4")).has_value());
  ASSERT_TRUE(w->rollback_to_savepoint(std::move(*a)).has_value());
  EXPECT_EQ(w->table_info("t").value(), 1u);
  EXPECT_FALSE(w->table_get("t", bytes("b")).value().has_value());
  EXPECT_FALSE(w->table_get("t", bytes("d")).value().has_value());
}

}  // namespace
}  // namespace orvanta::test
