// The sorted batch update: one pass over resident leaves.
#include <gtest/gtest.h>

#include "buffer/btree_checker.h"
#include "btree_test_support.h"

namespace orvanta::test {
namespace {

using btree::BatchItem;

BatchItem item(std::string_view key, std::string_view value) {
  return BatchItem{as_span(key), ValueType::Inline, as_span(value)};
}

TEST(BtreeBatch, ReplacesFoundKeysAndReportsMissingPositions) {
  TreeFixture t;
  for (auto k : {"a", "b", "d", "e"}) t.put(k, "old");
  const std::vector<BatchItem> items = {item("a", "A"), item("c", "C"), item("e", "E")};
  std::vector<PageId> chains;
  std::vector<std::uint64_t> missing;
  auto n = btree::update_sorted_batch(t.ctx, t.state, items, nullptr, chains, missing);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(missing, std::vector<std::uint64_t>{1});
  const TreeCheck c = check_tree(t.ctx, t.state);
  ASSERT_EQ(c.error, "");
  EXPECT_EQ(c.entries[0].value, "A");
  EXPECT_EQ(c.entries[3].value, "E");
  EXPECT_EQ(t.state.entry_count, 4u);
}

TEST(BtreeBatch, EmptyBatchKeepsTheCaches) {
  TreeFixture t;
  t.put("a", "1");
  std::vector<PageId> chains;
  std::vector<std::uint64_t> missing;
  auto n = btree::update_sorted_batch(t.ctx, t.state, {}, nullptr, chains, missing);
  EXPECT_EQ(n.value(), 0u);
  EXPECT_TRUE(t.state.append_path.has_value());
}

TEST(BtreeBatch, GrowingValuesSplitLeavesAndLaterKeysAreStillFound) {
  TreeFixture t;
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) {
    keys.push_back(numbered(i, 16));
    t.put(keys.back(), "x");
  }
  const std::string big(600, 'B');
  std::vector<BatchItem> items;
  for (const auto& k : keys) items.push_back(item(k, big));
  std::vector<PageId> chains;
  std::vector<std::uint64_t> missing;
  auto n = btree::update_sorted_batch(t.ctx, t.state, items, nullptr, chains, missing);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 300u);
  EXPECT_TRUE(missing.empty());
  const TreeCheck c = check_tree(t.ctx, t.state);
  ASSERT_EQ(c.error, "");
  for (const auto& e : c.entries) EXPECT_EQ(e.value, big);
  EXPECT_FALSE(t.state.append_path.has_value());
}

TEST(BtreeBatch, TrippedTokenStopsTheBatch) {
  TreeFixture t;
  t.put("a", "1");
  auto token = std::make_shared<CancelToken>();
  token->trip();
  const std::vector<BatchItem> items = {item("a", "2")};
  std::vector<PageId> chains;
  std::vector<std::uint64_t> missing;
  auto n = btree::update_sorted_batch(t.ctx, t.state, items, token, chains, missing);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().is<StorageError::Interrupted>());
}

}  // namespace
}  // namespace orvanta::test
