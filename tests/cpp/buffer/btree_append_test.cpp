// The append fast path: ascending keys go to the cached right-most leaf
// without a walk from the root, and its splits leave full leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "buffer/btree_checker.h"
#include "btree_test_support.h"
#include "page/leaf_node.h"

namespace orvanta::test {
namespace {

TEST(BtreeAppend, AscendingKeysTakeTheFastPathAndFillEveryLeaf) {
  TreeFixture t;
  // 1000-byte keys: 7 entries per leaf and 7 separators per branch, so 3000
  // keys build a tree four levels deep.
  const std::string value(100, 'v');
  const std::size_t cell = 1000 + 100 + 7 + 2;
  t.put(numbered(0, 1000), value);  // the first key caches the right-most path
  ASSERT_TRUE(t.state.append_path.has_value());
  std::size_t guarded = 0;  // appends made with only the leaf and its parent
  for (std::size_t i = 1; i < 3000; ++i) {
    const std::string key = numbered(i, 1000);
    // try_append touches only the cached right-most path: no walk, no search
    // above the leaf. Now and then, when the leaf has room, every page but
    // the leaf and its parent (which vouches that the cached leaf is current)
    // is taken out of the map, so that any walk from the root would fail.
    const bool fits = t.page(t.state.append_leaf).free_space() >= cell;
    std::vector<std::pair<PageId, SharedPage>> away;
    if (fits && i % 50 == 0 && !t.state.append_path->empty()) {
      const PageId parent = t.state.append_path->back().page;
      for (const auto& [id, page] : t.ctx.pages.entries()) {
        if (id != t.state.append_leaf && id != parent) away.emplace_back(id, page);
      }
      for (const auto& [id, page] : away) t.ctx.pages.remove(id);
      ++guarded;
    }
    ASSERT_TRUE(btree::append_applies(t.ctx, t.state, as_span(key)));
    auto r = btree::try_append(t.ctx, t.state, as_span(key), ValueType::Inline, as_span(value));
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().debug();
    ASSERT_EQ(*r, btree::AppendResult::Appended) << i;
    for (auto& [id, page] : away) t.ctx.pages.insert(id, std::move(page));
  }
  EXPECT_GT(guarded, 20u);
  EXPECT_GE(t.state.depth, 4);
  TreeCheck check = check_tree(t.ctx, t.state);
  ASSERT_EQ(check.error, "");
  ASSERT_EQ(check.entries.size(), 3000u);

  // Every leaf but the last is full: it has no room for one more such entry.
  std::size_t leaves = 0;
  for (const auto& [id, page] : t.ctx.pages.entries()) {
    if (page->page_type() != PageType::Leaf || id == t.state.append_leaf) continue;
    if (page->cell_count() == 0) continue;
    ++leaves;
    EXPECT_LT(page->free_space(), cell) << "leaf " << id << " left room";
  }
  EXPECT_EQ(leaves + 1, (3000 + 6) / 7);
}

// Appends `count` ascending keys from `first` through the fast path.
void append_run(TreeFixture& t, std::size_t first, std::size_t count, std::size_t width, const std::string& value) {
  for (std::size_t i = first; i < first + count; ++i) {
    const std::string key = numbered(i, width);
    auto r = btree::try_append(t.ctx, t.state, as_span(key), ValueType::Inline, as_span(value));
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().debug();
    ASSERT_EQ(*r, btree::AppendResult::Appended) << i;
  }
}

void expect_keys(TreeFixture& t, std::size_t count, std::size_t width) {
  const TreeCheck check = check_tree(t.ctx, t.state);
  ASSERT_EQ(check.error, "");
  ASSERT_EQ(check.entries.size(), count);
  for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(check.entries[i].key, numbered(i, width)) << i;
}

TEST(BtreeAppend, ALeafOfAnEarlierTransactionIdIsCopiedOnceThenFilledInPlace) {
  TreeFixture t;
  const std::string value(100, 'v');
  for (std::size_t i = 0; i < 150; ++i) t.put(numbered(i, 40), value);
  ASSERT_GE(t.state.depth, 2);
  std::map<PageId, std::vector<std::uint8_t>> before;
  for (const auto& [id, page] : t.ctx.pages.entries()) before[id].assign(page->data(), page->data() + kPageBodySize);
  // As a savepoint does: from now on pages carry a newer id, and the pages
  // of the older id must stay as they are.
  t.ctx.txn_id = 6;
  const PageId old_leaf = t.state.append_leaf;
  const PageId old_root = t.state.root;
  append_run(t, 150, 1, 40, value);
  const PageId copy = t.state.append_leaf;
  EXPECT_NE(copy, old_leaf);
  EXPECT_NE(t.state.root, old_root);
  EXPECT_EQ(t.page(copy).txn_id(), 6u);
  // The copy takes the next appends in place until it is full.
  std::size_t next = 151;
  while (t.page(copy).free_space() >= 40 + 100 + 7 + 2) {
    append_run(t, next++, 1, 40, value);
    ASSERT_EQ(t.state.append_leaf, copy);
  }
  append_run(t, next, 300, 40, value);
  EXPECT_NE(t.state.append_leaf, copy);
  expect_keys(t, next + 300, 40);
  for (const auto& [id, bytes] : before) {
    const Page* page = t.ctx.pages.get(id);
    ASSERT_NE(page, nullptr) << id;
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), page->data())) << "page " << id << " changed";
  }
}

TEST(BtreeAppend, AnAppendLeavesABodyAnotherHolderSharesAsItWas) {
  TreeFixture t;
  const std::string value(100, 'v');
  t.put(numbered(0, 40), value);
  const PageId leaf = t.state.append_leaf;
  const SharedPage held = t.ctx.pages.shared(leaf);  // a reader's reference
  const std::vector<std::uint8_t> seen(held->data(), held->data() + kPageBodySize);
  append_run(t, 1, 5, 40, value);
  EXPECT_EQ(t.state.append_leaf, leaf);
  EXPECT_TRUE(std::equal(seen.begin(), seen.end(), held->data()));
  EXPECT_EQ(held->cell_count(), 1u);
  EXPECT_EQ(t.page(leaf).cell_count(), 6u);
  expect_keys(t, 6, 40);
}

TEST(BtreeAppend, TheOwnLeafIsCompactedBeforeItSplits) {
  TreeFixture t;
  // 1000-byte keys: seven cells fill a leaf.
  const std::string value(100, 'v');
  for (std::size_t i = 0; i < 6; ++i) t.put(numbered(i, 1000), value);
  for (std::size_t i = 1; i < 5; ++i) ASSERT_TRUE(t.erase(numbered(i, 1000)));
  // Two cells live, four holes: five more fit once the holes are squeezed out.
  t.put(numbered(6, 1000), value);  // caches the right-most path again
  ASSERT_TRUE(t.state.append_path.has_value());
  const PageId leaf = t.state.append_leaf;
  append_run(t, 7, 4, 1000, value);
  EXPECT_EQ(t.state.append_leaf, leaf);
  EXPECT_EQ(t.state.depth, 1);
  append_run(t, 11, 1, 1000, value);
  EXPECT_EQ(t.state.depth, 2);
  const TreeCheck check = check_tree(t.ctx, t.state);
  ASSERT_EQ(check.error, "");
  ASSERT_EQ(check.entries.size(), 8u);
  EXPECT_EQ(check.entries.front().key, numbered(0, 1000));
  EXPECT_EQ(check.entries.back().key, numbered(11, 1000));
}

TEST(BtreeAppend, EqualOrSmallerKeysAreNotAppended) {
  TreeFixture t;
  t.put("b", "1");
  auto equal = btree::try_append(t.ctx, t.state, as_span("b"), ValueType::Inline, as_span("2"));
  ASSERT_TRUE(equal.has_value());
  EXPECT_EQ(*equal, btree::AppendResult::NotApplicable);
  auto smaller = btree::try_append(t.ctx, t.state, as_span("a"), ValueType::Inline, as_span("2"));
  EXPECT_EQ(*smaller, btree::AppendResult::NotApplicable);
  EXPECT_FALSE(t.put("b", "2").new_key);  // the general insert replaces it
  EXPECT_EQ(t.state.entry_count, 1u);
}

TEST(BtreeAppend, FirstInsertIntoEmptyRootCachesAnEmptyPath) {
  TreeFixture t;
  EXPECT_TRUE(t.put("k", "v").new_key);
  EXPECT_EQ(t.state.entry_count, 1u);
  EXPECT_EQ(t.state.depth, 1);
  ASSERT_TRUE(t.state.append_path.has_value());
  EXPECT_TRUE(t.state.append_path->empty());
  EXPECT_EQ(t.state.append_leaf, t.state.root);
}

}  // namespace
}  // namespace orvanta::test
