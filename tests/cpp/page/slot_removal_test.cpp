// Removing several slots of a leaf at once against removing them one by one
// in ascending order (each index lowered by the removals before it), as the
// tree's one-by-one deletes do: the page bytes must be the same, the stale slot bytes past the new
// cell count included, for single slots, runs, scattered sets, the first
// and the last slots and the whole page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "page/leaf_node.h"
#include "page/page.h"
#include "page_test_support.h"

namespace orvanta {
namespace {

Page full_leaf(int seed) {
  std::mt19937 rng(static_cast<unsigned>(seed));
  Page page = Page::create(7, PageType::Leaf, 3);
  for (int n = 0;; ++n) {
    const std::string key = std::to_string(100000 + n);
    const std::string value(1 + rng() % 40, static_cast<char>('a' + n % 26));
    if (!leaf_node::insert(page, test::bytes(key), ValueType::Inline, test::bytes(value))) break;
  }
  return page;
}

void expect_same_removal(const Page& page, const std::vector<std::size_t>& indexes, const std::string& where) {
  Page batch = page;
  Page single = page;
  leaf_node::delete_slots(batch, indexes);
  for (std::size_t j = 0; j < indexes.size(); ++j) leaf_node::delete_at(single, indexes[j] - j);
  EXPECT_EQ(std::memcmp(batch.data(), single.data(), kPageBodySize), 0) << where;
  EXPECT_EQ(batch.cell_count(), single.cell_count()) << where;
  EXPECT_EQ(batch.free_space(), single.free_space()) << where;
}

TEST(SlotRemoval, SeveralSlotsLeaveTheBytesOneByOneRemovalsLeave) {
  const Page page = full_leaf(3);
  const std::size_t n = page.cell_count();
  ASSERT_GT(n, 40u);
  struct Case {
    const char* name;
    std::vector<std::size_t> indexes;
  };
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  const Case cases[] = {
      {"first", {0}},
      {"last", {n - 1}},
      {"run in the middle", {10, 11, 12, 13, 14, 15, 16, 17}},
      {"run at the end", {n - 3, n - 2, n - 1}},
      {"run at the start", {0, 1, 2}},
      {"scattered", {1, 5, 6, 20, n - 2}},
      {"first and last", {0, n - 1}},
      {"every other", {}},
      {"whole page", all},
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> indexes = c.indexes;
    if (indexes.empty()) {
      for (std::size_t i = 0; i < n; i += 2) indexes.push_back(i);
    }
    expect_same_removal(page, indexes, c.name);
  }
  std::mt19937 rng(5);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::size_t> indexes;
    for (std::size_t i = 0; i < n; ++i) {
      if (rng() % 7 == 0) indexes.push_back(i);
    }
    if (indexes.empty()) continue;
    expect_same_removal(page, indexes, "random round " + std::to_string(round));
  }
}

}  // namespace
}  // namespace orvanta
