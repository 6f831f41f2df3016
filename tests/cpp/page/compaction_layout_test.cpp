// Compaction against the plain re-layout it speeds up: the cells copied one by
// one into a fresh cell area through reserve_cell, in slot order. Both must
// leave the same page bytes (the gap below the cells keeps what it held) on
// leaf and branch pages worn by random inserts and deletes, and on leaves
// whose cells mostly stay or move up: runs of neighbouring keys deleted and
// written again, as a re-written key range does, with the new cells the same
// size, shorter or longer than the old.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "page/branch_node.h"
#include "page/cell_access.h"
#include "page/leaf_node.h"
#include "page/page.h"
#include "page_test_support.h"

namespace orvanta {
namespace {

using page::detail::CellForm;

void relayout_one_by_one(Page& page, CellForm form) {
  const Page old = page;
  const std::size_t count = old.cell_count();
  page.set_cell_count(0);
  page.set_cell_area_start(static_cast<std::uint16_t>(kPageBodySize));
  page.set_free_space(static_cast<std::uint16_t>(kPageUsableSpace));
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t offset = page::detail::read_slot(old, i);
    const std::size_t size = form == CellForm::Leaf ? page::detail::leaf_layout(old, i).size()
                                                    : page::detail::branch_layout(old, i).size();
    std::memcpy(page::detail::reserve_cell(page, i, size), old.data() + offset, size);
  }
}

std::string random_text(std::mt19937& rng, std::size_t max) {
  std::string s(1 + rng() % max, 'a');
  for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

void expect_same_compaction(const Page& worn, CellForm form, const std::string& where) {
  Page fast = worn;
  Page plain = worn;
  page::detail::compact(fast, form);
  relayout_one_by_one(plain, form);
  EXPECT_EQ(std::memcmp(fast.data(), plain.data(), kPageBodySize), 0) << where;
  EXPECT_EQ(fast.free_space(), plain.free_space()) << where;
  EXPECT_EQ(fast.cell_area_start(), plain.cell_area_start()) << where;
}

TEST(Compaction, LeafPagesMatchTheOneByOneRelayout) {
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    Page page = Page::create(5, PageType::Leaf, 3);
    // Short and long cells, then holes punched between them.
    for (int i = 0; i < 400; ++i) {
      const std::string key = random_text(rng, 12);
      const std::string value = random_text(rng, round % 4 == 0 ? 300 : 20);
      if (!leaf_node::insert(page, test::bytes(key), ValueType::Inline, test::bytes(value))) break;
      if (page.cell_count() > 2 && rng() % 3 == 0) leaf_node::delete_at(page, rng() % page.cell_count());
    }
    expect_same_compaction(page, CellForm::Leaf, "leaf round " + std::to_string(round));
  }
  const Page empty = Page::create(6, PageType::Leaf, 3);
  expect_same_compaction(empty, CellForm::Leaf, "empty leaf");
}

// A key of `width` bytes that sorts as n does.
std::string numbered_key(int n, std::size_t width) {
  std::string key = std::to_string(1000000 + n);
  key.resize(std::max<std::size_t>(width, key.size()), 'k');
  return key;
}

TEST(Compaction, LeavesWithRewrittenKeyRunsMatchTheOneByOneRelayout) {
  struct Case {
    const char* name;
    std::size_t run;         // neighbouring keys deleted then written again
    int grow;                // bytes added to a rewritten value (may be negative)
    bool compact_first;      // start from a compacted page or an appended one
  };
  const Case cases[] = {
      {"same size", 8, 0, false},       {"same size, compacted", 8, 0, true},
      {"shorter", 5, -6, false},        {"longer", 8, 9, true},
      {"single keys", 1, 3, false},     {"long runs, longer", 30, 4, false},
  };
  for (const Case& c : cases) {
    std::mt19937 rng(static_cast<unsigned>(c.run * 31 + c.grow + 50));
    Page page = Page::create(5, PageType::Leaf, 3);
    int keys = 0;
    while (leaf_node::insert(page, test::bytes(numbered_key(keys, 14)), ValueType::Inline,
                             test::bytes(std::string(24, 'v'))))
      ++keys;
    leaf_node::delete_at(page, page.cell_count() - 1);
    if (c.compact_first) page::detail::compact(page, CellForm::Leaf);
    int checked = 0;
    for (int step = 0; step < 60; ++step) {
      const std::size_t count = page.cell_count();
      const std::size_t run = std::min(c.run, count);
      const std::size_t first = rng() % (count - run + 1);
      std::vector<std::string> run_keys;
      for (std::size_t i = 0; i < run; ++i) {
        run_keys.push_back(test::text(leaf_node::cell_at(page, first).key));
        leaf_node::delete_at(page, first);
      }
      for (const std::string& key : run_keys) {
        const std::size_t size = static_cast<std::size_t>(std::max(1, 24 + c.grow - static_cast<int>(rng() % 3)));
        const Page before = page;
        if (!leaf_node::insert(page, test::bytes(key), ValueType::Inline,
                               test::bytes(std::string(size, static_cast<char>('a' + step % 26)))))
          break;
        // Every state the writes pass through is compacted both ways.
        expect_same_compaction(before, CellForm::Leaf,
                               std::string(c.name) + " step " + std::to_string(step));
        ++checked;
      }
    }
    EXPECT_GT(checked, 0) << c.name;
  }
}

TEST(Compaction, BranchPagesMatchTheOneByOneRelayout) {
  std::mt19937 rng(12);
  for (int round = 0; round < 20; ++round) {
    Page page = Page::create(7, PageType::Branch, 3);
    for (int i = 0; i < 300; ++i) {
      const std::string key = random_text(rng, round % 2 ? 60 : 10);
      const std::size_t at = branch_node::search(page, test::bytes(key));
      if (!branch_node::insert_separator(page, at, 100 + i, test::bytes(key), 200 + i)) break;
      if (page.cell_count() > 2 && rng() % 3 == 0) branch_node::delete_cell_at(page, rng() % page.cell_count());
    }
    expect_same_compaction(page, CellForm::Branch, "branch round " + std::to_string(round));
  }
}

}  // namespace
}  // namespace orvanta
