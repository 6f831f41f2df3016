// Leaf and branch splits: split points, separators and root growth.
#include <gtest/gtest.h>

#include "buffer/btree_checker.h"
#include "btree_test_support.h"
#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/overflow_page.h"

namespace orvanta::test {
namespace {

std::string key_of(const Page& page, std::size_t i) {
  auto k = leaf_node::cell_at(page, i).key;
  return std::string(reinterpret_cast<const char*>(k.data()), k.size());
}

TEST(BtreeSplit, FullLeafTakingAMiddleKeySplitsInHalves) {
  TreeFixture t;
  // 79 cells of 100 bytes (10-byte key, 83-byte value): 79 * 102 = 8058 bytes.
  const std::string value(83, 'v');
  for (std::size_t i = 0; i < 79; ++i) t.put(numbered(i * 2, 10), value);
  ASSERT_EQ(t.state.depth, 1);
  const std::string middle = numbered(79, 10);  // sorts between entries 39 and 40
  t.put(middle, value);
  ASSERT_EQ(t.state.depth, 2);
  const Page& root = t.page(t.state.root);
  ASSERT_EQ(root.cell_count(), 1);
  const Page& left = t.page(branch_node::child_at(root, 0));
  const Page& right = t.page(root.right_child());
  EXPECT_EQ(left.cell_count(), 40);
  EXPECT_EQ(right.cell_count(), 40);
  const auto sep = branch_node::separator_at(root, 0).key;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sep.data()), sep.size()),
            key_of(right, 0));
  EXPECT_EQ(check_tree(t.ctx, t.state).error, "");
}

// The bytes of every page after inserts in scrambled order that split many
// leaves (small index-like cells, row-like cells of 1.7 KiB, replacements of
// a present key), pinned by their digest: how a split lays out its pages,
// free space included, is stored as it is.
TEST(BtreeSplit, SplitPagesKeepTheirBytes) {
  TreeFixture t;
  constexpr std::size_t kKeys = 3000;
  for (std::size_t i = 0; i < kKeys; ++i) {
    const std::size_t k = (i * 7919) % kKeys;
    t.put(numbered(k, 12), std::string(k % 5 == 0 ? 1700 : 20 + k % 13, static_cast<char>('a' + k % 26)));
  }
  for (std::size_t k = 0; k < kKeys; k += 7) t.put(numbered(k, 12), std::string(40 + k % 50, 'r'));
  EXPECT_EQ(check_tree(t.ctx, t.state).error, "");
  std::uint64_t digest = 0xcbf29ce484222325ULL;  // FNV-1a over (id, body) of every page
  const auto mix = [&](std::uint8_t b) { digest = (digest ^ b) * 0x100000001b3ULL; };
  std::size_t pages = 0;
  for (PageId id = 0; id < t.ctx.allocator.high_water_mark; ++id) {
    const Page* page = t.ctx.pages.get(id);
    if (page == nullptr) continue;
    ++pages;
    for (int shift = 0; shift < 32; shift += 8) mix(static_cast<std::uint8_t>(id >> shift));
    for (std::uint8_t b : page->bytes()) mix(b);
  }
  EXPECT_GT(pages, 200u);
  EXPECT_EQ(fmt::format("{:016x}", digest), "a1c46ba3aab4689c");
}

TEST(BtreeSplit, FullBranchPromotesItsMiddleCell) {
  TreeFixture t;
  // A branch root of 101 cells with 72-byte keys (101 * 80 = 8080 bytes).
  PageId next = 1;
  auto leaf_with = [&](const std::string& key) {
    const PageId id = next++;
    auto page = std::make_shared<Page>(Page::create(id, PageType::Leaf, 5));
    EXPECT_TRUE(leaf_node::insert_at(*page, 0, as_span(key), ValueType::Inline, as_span("v")));
    t.ctx.pages.insert(id, page);
    return id;
  };
  auto root = std::make_shared<Page>(Page::create(1000, PageType::Branch, 5));
  const PageId first = leaf_with(numbered(0, 72));
  PageId left = first;
  for (std::size_t i = 1; i <= 101; ++i) {
    const std::string key = numbered(i * 10, 72);
    const PageId right = leaf_with(key);
    ASSERT_TRUE(branch_node::insert_separator(*root, i - 1, left, as_span(key), right));
    left = right;
  }
  t.ctx.pages.insert(1000, root);
  t.ctx.allocator.high_water_mark = 1001;
  t.state = TableState::fresh(1000, 2, 102);
  // Fill leaf 50 (keys from 500) so that one more key splits it.
  const std::string big(1900, 'v');
  const std::string start = numbered(500, 72);
  for (int i = 1; i < 5; ++i) t.put(start + std::string(1, static_cast<char>('a' + i)), big);
  const std::size_t before = t.state.entry_count;
  t.put(start + "z", big);
  ASSERT_EQ(t.state.entry_count, before + 1);
  ASSERT_EQ(t.state.depth, 3);
  const Page& new_root = t.page(t.state.root);
  ASSERT_EQ(new_root.cell_count(), 1);
  const Page& l = t.page(branch_node::child_at(new_root, 0));
  const Page& r = t.page(new_root.right_child());
  EXPECT_EQ(l.cell_count(), 51);  // cells 0..50; cell 51's child is its right child
  EXPECT_EQ(r.cell_count(), 50);  // cells 52..101
  EXPECT_EQ(check_tree(t.ctx, t.state).error, "");
}

TEST(BtreeSplit, ReplacingAValueReportsItsOverflowChainAndKeepsTheCount) {
  TreeFixture t;
  TreePath path;
  const OverflowRef ref{77, 5000};
  const auto enc = ref.encode();
  auto leaf = btree::descend_path(t.ctx, t.state.root, as_span("k"), path);
  ASSERT_TRUE(btree::insert(t.ctx, t.state, as_span("k"), ValueType::Overflow, enc, path, *leaf,
                            nullptr)
                  .has_value());
  const btree::InsertOutcome out = t.put("k", "small");
  EXPECT_FALSE(out.new_key);
  EXPECT_EQ(out.replaced_overflow, std::optional<PageId>(77));
  EXPECT_EQ(t.state.entry_count, 1u);
}

TEST(BtreeSplit, CopiedPageKeepsItsIdAndIsReleasedOnce) {
  TreeFixture t;
  t.ctx.txn_id = 6;  // page 0 now belongs to an earlier transaction
  t.put("a", "1");
  const PageId copy = t.state.root;
  ASSERT_NE(copy, 0u);
  t.put("b", "2");
  t.put("c", "3");
  EXPECT_EQ(t.state.root, copy);
  EXPECT_EQ(t.ctx.freed_pages, std::vector<PageId>{0});
}

TEST(BtreeSplit, WalksRefuseCyclesAndForeignPageTypes) {
  TreeFixture t;
  auto branch = std::make_shared<Page>(Page::create(3, PageType::Branch, 5));
  ASSERT_TRUE(branch_node::insert_separator(*branch, 0, 3, as_span("m"), 3));
  t.ctx.pages.insert(3, branch);
  auto r = btree::descend(t.ctx, 3, as_span("a"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<StorageError::DatabaseCorrupted>());

  t.ctx.pages.insert(4, std::make_shared<Page>(Page::create(4, PageType::Overflow, 5)));
  auto o = btree::descend(t.ctx, 4, as_span("a"));
  ASSERT_FALSE(o.has_value());
  const auto* bad = o.error().get_if<StorageError::InvalidPageType>();
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->page, 4u);
  EXPECT_EQ(bad->page_type, 3);
}

}  // namespace
}  // namespace orvanta::test
