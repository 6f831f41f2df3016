// Deletion: emptied leaves leave their parent, empty branches are spliced out,
// a root branch without separators collapses, and runs of deletes in one leaf
// use the cached path.
#include <gtest/gtest.h>

#include "buffer/btree_checker.h"
#include "btree_test_support.h"
#include "page/branch_node.h"

namespace orvanta::test {
namespace {

// A root branch over leaves holding one key each ("a", "b", "c" ...).
TreeFixture tree_of_singletons(std::string_view keys) {
  TreeFixture t;
  const std::string value(3000, 'v');  // two per leaf at most
  for (char k : keys) t.put(std::string(1, k), value);
  return t;
}

TEST(BtreeDelete, AbsentKeyChangesNothing) {
  TreeFixture t;
  t.put("a", "1");
  const auto pages = t.ctx.pages.size();
  EXPECT_FALSE(t.erase("b"));
  EXPECT_EQ(t.state.entry_count, 1u);
  EXPECT_EQ(t.ctx.pages.size(), pages);
}

TEST(BtreeDelete, OnlyKeyOfCommittedLeafRootLeavesAnEmptyCopy) {
  TreeFixture t;
  t.put("a", "1");
  t.ctx.txn_id = 6;
  const PageId old_root = t.state.root;
  EXPECT_TRUE(t.erase("a"));
  EXPECT_NE(t.state.root, old_root);
  EXPECT_EQ(t.page(t.state.root).cell_count(), 0);
  EXPECT_EQ(t.state.entry_count, 0u);
  EXPECT_EQ(t.state.depth, 1);
  EXPECT_EQ(check_tree(t.ctx, t.state).error, "");
}

TEST(BtreeDelete, EmptiedLeavesLeaveTheirParentAndTheRootCollapses) {
  TreeFixture t = tree_of_singletons("abcd");
  ASSERT_EQ(t.state.depth, 2);
  const std::size_t cells = t.page(t.state.root).cell_count();
  ASSERT_GE(cells, 1u);
  // Emptying the left-most leaf removes cell 0 of the root.
  EXPECT_TRUE(t.erase("a"));
  EXPECT_TRUE(t.erase("b"));
  EXPECT_EQ(check_tree(t.ctx, t.state).error, "");
  // Emptying the right-most leaf moves the last cell's child to right_child.
  EXPECT_TRUE(t.erase("d"));
  EXPECT_EQ(check_tree(t.ctx, t.state).error, "");
  EXPECT_EQ(t.state.depth, 1);  // one leaf left: the root branch collapsed
  EXPECT_EQ(t.page(t.state.root).page_type(), PageType::Leaf);
  EXPECT_EQ(t.state.entry_count, 1u);
}

TEST(BtreeDelete, BranchBelowTheRootLosingItsLastCellIsSplicedOut) {
  TreeFixture t;
  const std::string value(3000, 'v');
  for (int i = 0; i < 60; ++i) t.put(numbered(i, 1500), value);  // one entry per leaf
  ASSERT_GE(t.state.depth, 3);
  const std::uint16_t depth = t.state.depth;
  // Delete keys from the left until the first inner branch has gone.
  const PageId first_inner = branch_node::child_at(t.page(t.state.root), 0);
  int i = 0;
  while (t.ctx.pages.contains(first_inner) && i < 60) {
    ASSERT_TRUE(t.erase(numbered(i++, 1500)));
    ASSERT_EQ(check_tree(t.ctx, t.state).error, "");
    if (t.page(t.state.root).page_type() == PageType::Branch &&
        branch_node::child_at(t.page(t.state.root), 0) != first_inner) {
      break;
    }
  }
  EXPECT_EQ(t.state.depth, depth);  // splicing never lowers the depth
  EXPECT_EQ(t.state.entry_count, 60u - static_cast<unsigned>(i));
}

TEST(BtreeDelete, NeighbouringDeletesUseTheCachedLeaf) {
  TreeFixture t;
  for (int i = 0; i < 200; ++i) t.put(numbered(i, 20), std::string(100, 'v'));
  ASSERT_TRUE(t.erase(numbered(100, 20)));
  ASSERT_TRUE(t.state.delete_path.has_value());
  const PageId leaf = t.state.delete_leaf;
  auto fast = btree::erase_cached(t.ctx, t.state, as_span(numbered(101, 20)));
  ASSERT_TRUE(fast.has_value());
  ASSERT_TRUE(fast->has_value()) << "the key lies in the cached leaf";
  EXPECT_TRUE((*fast)->deleted);
  EXPECT_EQ(t.state.delete_leaf, leaf);
  // A key outside the cached leaf's range is left to the walk from the root.
  auto far = btree::erase_cached(t.ctx, t.state, as_span(numbered(5, 20)));
  ASSERT_TRUE(far.has_value());
  EXPECT_FALSE(far->has_value());
  EXPECT_EQ(check_tree(t.ctx, t.state).error, "");
}

TEST(BtreeDelete, ZeroEntryCountWithAKeyPresentIsCorruption) {
  TreeFixture t;
  t.put("a", "1");
  t.state.entry_count = 0;
  TreePath path;
  auto out = btree::erase(t.ctx, t.state, as_span("a"), path, t.state.root);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().is<StorageError::DatabaseCorrupted>());
}

}  // namespace
}  // namespace orvanta::test
