// Long random sequences of cell operations against an ordered model: after
// every step the page passes the checked decoder (so slots, overlaps and the
// free-space counter are consistent) and holds exactly the model's entries.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>

#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/page.h"
#include "page/page_decode.h"
#include "page_test_support.h"

namespace orvanta {
namespace {

using test::bytes;
using test::text;

// The length is drawn from 0 to max_len inclusive, so empty strings turn up regularly: with
// max_len 6, about one key in seven is empty.
std::string random_string(std::mt19937& rng, std::size_t max_len, char first, char last) {
  std::string s(std::uniform_int_distribution<std::size_t>(0, max_len)(rng), ' ');
  for (char& c : s) c = static_cast<char>(std::uniform_int_distribution<int>(first, last)(rng));
  return s;
}

// ASSERT failures return only from this helper, so the caller has to check for them itself. The
// count is compared before the loop, which keeps every index passed to cell_at in range.
void expect_leaf_matches(const Page& page, const std::map<std::string, std::string>& model) {
  std::string why;
  ASSERT_TRUE(page::decode_checked(page, 1, &why).has_value()) << why;
  ASSERT_EQ(page.cell_count(), model.size());
  std::size_t i = 0;
  for (const auto& [key, value] : model) {
    const auto cell = leaf_node::cell_at(page, i++);
    ASSERT_EQ(text(cell.key), key);
    ASSERT_EQ(text(cell.value), value);
  }
}

TEST(CellOpsModelTest, RandomLeafOperationsKeepThePageConsistent) {
  std::mt19937 rng(20240611);
  Page page = Page::create(1, PageType::Leaf, 1);
  std::map<std::string, std::string> model;
  for (int step = 0; step < 4000; ++step) {
    // Ops 0 and 1 insert with a hint, 2 to 4 insert without one, 5 to 7 delete, 8 and 9 update.
    // While the model is empty, ops above 4 become plain inserts.
    const int op = std::uniform_int_distribution<int>(0, 9)(rng);
    const std::string key = random_string(rng, 6, 'a', 'f');
    const std::string value = random_string(rng, 400, 'A', 'Z');
    if (op <= 4 || model.empty()) {  // insert or replace, sometimes hinted
      const Page before = page;
      const bool present = model.contains(key);
      // The hint may be wrong or lie one past the end of the slots; the key alone must decide
      // where the cell lands.
      const std::size_t hint = std::uniform_int_distribution<std::size_t>(0, model.size() + 1)(rng);
      const bool placed =
          op <= 1 ? leaf_node::insert_hinted(page, hint, bytes(key), ValueType::Inline, bytes(value))
                  : leaf_node::insert(page, bytes(key), ValueType::Inline, bytes(value));
      if (placed) {
        model[key] = value;
      } else if (present) {
        model.erase(key);  // a replacing insert without room has dropped the old cell
      } else {
        // Refusing an absent key must leave the body byte for byte as it was, holes and gap
        // included.
        ASSERT_EQ(std::memcmp(page.data(), before.data(), kPageBodySize), 0);
      }
    } else {
      // The model is not empty here, so size() - 1 cannot wrap. Map and page share one key order,
      // so the same index names the same entry in both.
      const std::size_t index =
          std::uniform_int_distribution<std::size_t>(0, model.size() - 1)(rng);
      auto it = std::next(model.begin(), static_cast<std::ptrdiff_t>(index));
      if (op <= 7) {
        leaf_node::delete_at(page, index);
        model.erase(it);
      } else if (leaf_node::update_at(page, index, bytes(it->first), ValueType::Inline,
                                      bytes(value))) {
        it->second = value;
      } else {
        // An update that finds no room has already dropped the old cell, as a replacing insert
        // does.
        model.erase(it);
      }
    }
    expect_leaf_matches(page, model);
    if (::testing::Test::HasFatalFailure()) FAIL() << "at step " << step;
  }
}

TEST(CellOpsModelTest, RandomSeparatorsKeepTheBranchConsistent) {
  std::mt19937 rng(7);
  Page page = Page::create(1, PageType::Branch, 1);
  page.set_right_child(2);
  std::map<std::string, PageId> model;  // separator -> child left of it
  PageId next_child = 3;
  for (int step = 0; step < 3000; ++step) {
    const std::string key = random_string(rng, 40, 'a', 'h');
    const std::size_t at = branch_node::search(page, bytes(key));
    // Search counts the separators at or below the key, so an equal one sits just left of the
    // result. With "b" and "d", searching "d" gives 2.
    const bool exists = at > 0 && text(branch_node::separator_at(page, at - 1).key) == key;
    if (!exists && std::uniform_int_distribution<int>(0, 2)(rng) != 0) {
      // Split child `at` at `key`: the old child keeps the left part.
      const PageId left = branch_node::child_at(page, at);
      const PageId right = next_child++;
      if (branch_node::insert_separator(page, at, left, bytes(key), right)) {
        // The new cell takes the left child and the next separator's child becomes the right one.
        // From right child 2, inserting "d" gives d->2 with 3 rightmost; "b" then gives b->2 and
        // d->4. With no later separator, the new child is the page's right child, which the model
        // does not track.
        model[key] = left;
        auto after = model.upper_bound(key);
        if (after != model.end()) after->second = right;
      }
    } else if (page.cell_count() > 0) {
      // When the key sorts after every separator, `at` equals the cell count, so the last cell is
      // taken instead.
      const std::size_t index = std::min<std::size_t>(at, page.cell_count() - 1);
      model.erase(text(branch_node::separator_at(page, index).key));
      branch_node::delete_cell_at(page, index);
    }
    std::string why;
    ASSERT_TRUE(page::decode_checked(page, 1, &why).has_value()) << why << " at step " << step;
    ASSERT_EQ(page.cell_count(), model.size());
    std::size_t i = 0;
    for (const auto& [sep, child] : model) {
      const auto cell = branch_node::separator_at(page, i++);
      ASSERT_EQ(text(cell.key), sep);
      ASSERT_EQ(cell.child, child);
    }
  }
}

}  // namespace
}  // namespace orvanta
