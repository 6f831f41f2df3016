// Branch cell operations: child selection, separator promotion with its
// right-hand pointer, lack of room, compaction and deletion accounting.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <string>
#include <vector>

#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/page.h"
#include "page/slot_array.h"
#include "page_test_support.h"

namespace orvanta {
namespace {

using test::bytes;
using test::text;

// Children in child-index order, right_child last.
std::vector<PageId> children_of(const Page& page) {
  std::vector<PageId> out;
  // A branch with n cells has n + 1 children, so the loop includes cell_count itself, the index
  // that gives right_child.
  for (std::size_t i = 0; i <= page.cell_count(); ++i) out.push_back(branch_node::child_at(page, i));
  return out;
}

std::vector<std::string> separators_of(const Page& page) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < page.cell_count(); ++i) {
    out.push_back(text(branch_node::separator_at(page, i).key));
  }
  return out;
}

class BranchCellOpsTest : public ::testing::Test {
 protected:
  // Children 10 | "d" | 11 | "h" | 12 | "p" | 13 (right_child).
  Page page = [] {
    Page p = Page::create(9, PageType::Branch, 4);
    // An empty branch has one child, right_child, and it must be set before the first promotion.
    // Promoting "d" with 10 and 11 stores the cell (10, "d") and moves right_child to 11; "h" then
    // splits 11 in the same way.
    p.set_right_child(10);
    EXPECT_TRUE(branch_node::insert_separator(p, 0, 10, bytes("d"), 11));
    EXPECT_TRUE(branch_node::insert_separator(p, 1, 11, bytes("h"), 12));
    EXPECT_TRUE(branch_node::insert_separator(p, 2, 12, bytes("p"), 13));
    return p;
  }();
};

TEST_F(BranchCellOpsTest, PromotionBuildsTheExpectedChildren) {
  EXPECT_EQ(separators_of(page), (std::vector<std::string>{"d", "h", "p"}));
  EXPECT_EQ(children_of(page), (std::vector<PageId>{10, 11, 12, 13}));
  EXPECT_EQ(page.right_child(), 13u);
  // A one-byte key costs a 7-byte cell (6 bytes and the key) plus a 2-byte slot: 8096 - 27 leaves
  // 8069.
  EXPECT_EQ(page.free_space(), 8096 - 3 * (7 + 2));
}

TEST_F(BranchCellOpsTest, SearchSendsEqualKeysRightOfTheirSeparator) {
  struct Case {
    const char* key;
    std::size_t child;
  };
  for (const Case c : {Case{"", 0}, Case{"c", 0}, Case{"d", 1}, Case{"da", 1}, Case{"h", 2},
                       Case{"o", 2}, Case{"p", 3}, Case{"zzz", 3}}) {
    EXPECT_EQ(branch_node::search(page, bytes(c.key)), c.child) << c.key;
  }
  EXPECT_EQ(branch_node::search(Page::create(1, PageType::Branch, 1), bytes("x")), 0u);
}

// Enough separators for the search to guess a position from the keys'
// leading bytes: every key, equal to a separator or between two, still goes
// to the child right of the last separator not above it.
TEST(BranchSearch, ManySeparatorsAgreeWithTheUpperBound) {
  Page page = Page::create(1, PageType::Branch, 1);
  page.set_right_child(1000);
  std::vector<std::string> separators;
  for (int i = 0; i < 40; ++i) {
    // Uneven gaps, two leading bytes shared by all.
    const int n = 10 * i + (i * i) % 7;
    separators.push_back(std::string("ab") + static_cast<char>(n / 256) + static_cast<char>(n % 256));
    ASSERT_TRUE(branch_node::insert_separator(page, static_cast<std::size_t>(i), 1000 + i, bytes(separators.back()),
                                              1001 + i));
  }
  // Below 0 the two keys are shorter than the common prefix, "" and "a", and go to child 0; above
  // 392, the last separator, keys go to child 40.
  for (int n = -2; n < 420; ++n) {
    const std::string key = n < 0 ? std::string(n == -2 ? "" : "a")
                                  : std::string("ab") + static_cast<char>(n / 256) + static_cast<char>(n % 256);
    // std::string compares chars as unsigned bytes, so byte values above 127 still sort after the
    // lower ones. For n = 24, equal to separator 2, the upper bound is 3; for 23 it is 2.
    const auto expected = static_cast<std::size_t>(
        std::upper_bound(separators.begin(), separators.end(), key) - separators.begin());
    EXPECT_EQ(branch_node::search(page, bytes(key)), expected) << n;
  }
}

TEST_F(BranchCellOpsTest, InsertInTheMiddleRepointsTheFollowingCell) {
  // Child 11 ("d".."h") splits into 11 and 20 at "f".
  ASSERT_TRUE(branch_node::insert_separator(page, 1, 11, bytes("f"), 20));
  EXPECT_EQ(separators_of(page), (std::vector<std::string>{"d", "f", "h", "p"}));
  // The new cell takes over child 11, and the cell of "h", which pointed to 11, now points to 20.
  // Without this, keys from "f" up to "h" would still go to 11.
  EXPECT_EQ(children_of(page), (std::vector<PageId>{10, 11, 20, 12, 13}));
}

TEST_F(BranchCellOpsTest, InsertAtTheEndSetsRightChild) {
  ASSERT_TRUE(branch_node::insert_separator(page, 3, 13, bytes("t"), 21));
  EXPECT_EQ(children_of(page), (std::vector<PageId>{10, 11, 12, 13, 21}));
  EXPECT_EQ(page.right_child(), 21u);
  // An index beyond cell_count is taken as cell_count.
  ASSERT_TRUE(branch_node::insert_separator(page, 99, 21, bytes("w"), 22));
  EXPECT_EQ(page.right_child(), 22u);
  EXPECT_EQ(separators_of(page).back(), "w");
}

TEST_F(BranchCellOpsTest, SetChildAtWritesACellOrRightChild) {
  branch_node::set_child_at(page, 1, 30);
  // Index 3 equals cell_count and so names right_child.
  branch_node::set_child_at(page, 3, 31);
  EXPECT_EQ(children_of(page), (std::vector<PageId>{10, 30, 12, 31}));
  EXPECT_EQ(branch_node::separator_at(page, 1).child, 30u);
}

TEST_F(BranchCellOpsTest, FullPageRefusesWithoutChange) {
  Page full = Page::create(2, PageType::Branch, 1);
  // 101 cells of 72-byte keys: 101 * 80 = 8080 bytes, 16 left.
  for (int i = 0; i < 101; ++i) {
    std::string key(72, 'a');
    key[0] = static_cast<char>(i);
    ASSERT_TRUE(branch_node::insert_separator(full, i, i + 100, bytes(key), i + 101));
  }
  ASSERT_EQ(full.free_space(), 16);
  Page before = full;
  // A 9-byte key needs 9 + 6 + 2 = 17 bytes, one more than is left. The 8-byte key below needs 16
  // and fills the page to 0.
  EXPECT_FALSE(branch_node::insert_separator(full, 5, 1, bytes(std::string(9, 'x')), 2));
  EXPECT_EQ(std::memcmp(full.data(), before.data(), kPageBodySize), 0);
  EXPECT_TRUE(branch_node::insert_separator(full, 101, 201, bytes(std::string(8, 'x')), 300));
  EXPECT_EQ(full.free_space(), 0);
}

TEST_F(BranchCellOpsTest, DeleteReturnsKeyPlusEightAndInsertReusesTheHoleByCompacting) {
  Page p = Page::create(2, PageType::Branch, 1);
  for (int i = 0; i < 101; ++i) {
    std::string key(72, 'a');
    key[0] = static_cast<char>(i + 1);
    ASSERT_TRUE(branch_node::insert_separator(p, i, i + 100, bytes(key), i + 101));
  }
  branch_node::delete_cell_at(p, 50);
  EXPECT_EQ(p.free_space(), 16 + 72 + 8);
  EXPECT_EQ(p.cell_count(), 100);
  std::string key(72, 'b');
  key[0] = 51;  // sorts where the deleted separator was
  // The new cell and its slot need 80 bytes. 96 are free, but just 18 lie in one piece between the
  // slots and the cells; the rest is the hole of the deleted cell, so the insertion has to compact
  // first.
  ASSERT_TRUE(branch_node::insert_separator(p, 50, 150, bytes(key), 151));
  EXPECT_EQ(p.free_space(), 16);
  EXPECT_EQ(p.cell_area_start(), 8160 - 101 * 78);  // compacted, no holes
  EXPECT_EQ(text(branch_node::separator_at(p, 50).key), key);
  // Deleting the cell removed child 150 with its separator; the insertion brings it back on the
  // left and keeps 151 on the right.
  EXPECT_EQ(branch_node::child_at(p, 51), 151u);
  EXPECT_EQ(test::internal_error_of([&] { branch_node::delete_cell_at(p, 101); }),
            test::unreachable_text("delete_cell_at: index out of bounds"));
}

// A free-space counter that claims room the cells do not leave: after the
// compaction a leaf insertion answers false, a separator insertion stops.
TEST_F(BranchCellOpsTest, OverstatedCounterIsCaughtAfterCompaction) {
  Page full = Page::create(2, PageType::Branch, 1);
  std::string key(100, 'k');
  for (int i = 0; i < 70; ++i) {
    key[0] = static_cast<char>(i);
    ASSERT_TRUE(branch_node::insert_separator(full, i, i + 100, bytes(key), i + 101));
  }
  // The cells and slots take 70 * 108 = 7560 bytes, so 536 are really free. The raised counter
  // lets the 908 bytes for the next separator pass the first check, and the shortage shows after
  // the compaction.
  full.set_free_space(8000);
  EXPECT_EQ(test::internal_error_of([&] {
              branch_node::insert_separator(full, 70, 170, bytes(std::string(900, 'z')), 171);
            }),
            test::unreachable_text("insert_separator: checked cell and slot space"));

  Page leaf = Page::create(3, PageType::Leaf, 1);
  for (int i = 0; i < 70; ++i) {
    key[0] = static_cast<char>(i);
    ASSERT_TRUE(leaf_node::insert(leaf, bytes(key), ValueType::Inline, bytes("")));
  }
  leaf.set_free_space(8000);
  EXPECT_FALSE(leaf_node::insert(leaf, bytes("z"), ValueType::Inline, bytes(std::string(900, 'z'))));
}

TEST_F(BranchCellOpsTest, EncodedCellsRebuildTheSamePage) {
  std::vector<SecretBuffer> cells;
  for (std::size_t i = 0; i < page.cell_count(); ++i) {
    const auto s = branch_node::separator_at(page, i);
    cells.push_back(branch_node::encode_cell(s.child, s.key));
  }
  Page rebuilt = Page::create(9, PageType::Branch, 4);
  // Cells carry the child to the left of their key, so rebuild_cells has no source for
  // right_child; it is set by hand.
  rebuilt.set_right_child(13);
  page::rebuild_cells(rebuilt, cells);
  EXPECT_EQ(separators_of(rebuilt), separators_of(page));
  EXPECT_EQ(children_of(rebuilt), children_of(page));
  EXPECT_EQ(rebuilt.free_space(), page.free_space());
}

}  // namespace
}  // namespace orvanta
