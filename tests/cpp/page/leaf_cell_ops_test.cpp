// Leaf cell operations: round trips, free-space accounting, lack of room as a
// false result, compaction inside an insertion, replacing and hinted inserts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "page/leaf_node.h"
#include "page/page.h"
#include "page/slot_array.h"
#include "page_test_support.h"

namespace orvanta {
namespace {

using test::bytes;
using test::text;

// 8096 less a slot and the cell's bytes for every cell.
std::size_t accounted_free(const Page& page) {
  std::size_t used = 0;
  for (std::size_t i = 0; i < page.cell_count(); ++i) {
    const auto c = leaf_node::cell_at(page, i);
    // Each cell costs a 2-byte slot and 7 bytes besides its key and value.
    used += 2 + 7 + c.key.size() + c.value.size();
  }
  return 8096 - used;
}

std::vector<std::string> keys_of(const Page& page) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < page.cell_count(); ++i) {
    keys.push_back(text(leaf_node::cell_at(page, i).key));
  }
  return keys;
}

// Compares the whole body, including the header, the gap and any holes, so it also catches changes
// that no cell lookup would show.
bool same_body(const Page& a, const Page& b) {
  return std::memcmp(a.data(), b.data(), kPageBodySize) == 0;
}

// Every test starts with an empty leaf. Slots grow up from byte 64, two bytes each, and cells grow
// down from 8160, which leaves 8096 bytes to share. The counter also includes holes left by
// deleted cells, so it can exceed the gap between slots and cells.
class LeafCellOpsTest : public ::testing::Test {
 protected:
  Page page = Page::create(5, PageType::Leaf, 3);

  bool put(const std::string& key, const std::string& value,
           ValueType type = ValueType::Inline) {
    return leaf_node::insert(page, bytes(key), type, bytes(value));
  }
  // Ten cells of 790 bytes: "k0".."k9" with 781-byte values; 176 bytes stay free.
  void fill_ten() {
    for (int i = 0; i < 10; ++i) {
      // A cell is 7 + 2 + 781 = 790 bytes, or 792 with its slot; ten of them take 7920 of the
      // 8096.
      ASSERT_TRUE(put("k" + std::to_string(i), std::string(781, static_cast<char>('a' + i))));
    }
    ASSERT_EQ(page.free_space(), 8096 - 10 * 792);
  }
};

TEST_F(LeafCellOpsTest, CellsRoundTripInKeyOrderWithTheirTypes) {
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  const std::string overflow_ref("\x05\x00\x00\x00\x10\x27\x00\x00", 8);
  ASSERT_TRUE(put("mango", "yellow"));
  ASSERT_TRUE(put("apple", "red"));
  ASSERT_TRUE(put("kiwi", overflow_ref, ValueType::Overflow));
  ASSERT_TRUE(put("banana", "", ValueType::Tombstone));
  ASSERT_TRUE(put("", "empty key"));

  EXPECT_EQ(keys_of(page), (std::vector<std::string>{"", "apple", "banana", "kiwi", "mango"}));
  const auto kiwi = leaf_node::cell_at(page, 3);
  EXPECT_EQ(kiwi.value_type, ValueType::Overflow);
  EXPECT_EQ(text(kiwi.value), overflow_ref);
  EXPECT_EQ(leaf_node::cell_at(page, 2).value_type, ValueType::Tombstone);
  EXPECT_EQ(text(leaf_node::cell_at(page, 4).value), "yellow");
  EXPECT_EQ(page.free_space(), accounted_free(page));

  for (std::size_t i = 0; i < page.cell_count(); ++i) {
    const auto found = leaf_node::search(page, leaf_node::cell_at(page, i).key);
    EXPECT_TRUE(found.found);
    EXPECT_EQ(found.index, i);
    // Encoding the decoded parts again must give the stored bytes, for all three value types.
    EXPECT_EQ(text(leaf_node::raw_cell_at(page, i).span()),
              text(leaf_node::encode_cell(leaf_node::cell_at(page, i).key,
                                          leaf_node::cell_at(page, i).value_type,
                                          leaf_node::cell_at(page, i).value)
                       .span()));
  }
}

TEST_F(LeafCellOpsTest, SearchReportsInsertionIndexWhenAbsent) {
  EXPECT_FALSE(leaf_node::search(page, bytes("x")).found);
  EXPECT_EQ(leaf_node::search(page, bytes("x")).index, 0u);
  ASSERT_TRUE(put("abc", "1"));
  ASSERT_TRUE(put("b", "2"));
  struct Case {
    const char* key;
    bool found;
    std::size_t index;
  };
  // A prefix sorts before the longer key, so "ab" goes to 0 and "abcd" to 1. A key past the end
  // reports the cell count, 2.
  for (const Case c : {Case{"ab", false, 0}, Case{"abc", true, 0}, Case{"abcd", false, 1},
                       Case{"b", true, 1}, Case{"zz", false, 2}}) {
    const auto r = leaf_node::search(page, bytes(c.key));
    EXPECT_EQ(r.found, c.found) << c.key;
    EXPECT_EQ(r.index, c.index) << c.key;
  }
}

TEST_F(LeafCellOpsTest, EmptyKeyAndValueTakeSevenBytesAndASlot) {
  ASSERT_TRUE(put("", ""));
  EXPECT_EQ(page.cell_area_start(), 8160 - 7);
  EXPECT_EQ(page.free_space(), 8096 - 9);
}

TEST_F(LeafCellOpsTest, ExactFitSucceedsAndOneMoreByteIsAFalseResult) {
  fill_ten();  // 176 free: a cell of 174 bytes (key "z", value 166) fits exactly
  const Page before = page;
  // 7 + 1 + 167 bytes and the slot need 177, one more than is free.
  EXPECT_FALSE(put("z", std::string(167, 'z')));
  EXPECT_TRUE(same_body(page, before));
  EXPECT_TRUE(put("z", std::string(166, 'z')));
  EXPECT_EQ(page.free_space(), 0);
  // The cell area now starts at 86, right where the eleven slots end, so the gap is gone.
  EXPECT_EQ(page.cell_area_start(), 64 + 2 * 11);
  EXPECT_EQ(text(leaf_node::cell_at(page, 10).key), "z");
}

TEST_F(LeafCellOpsTest, InsertCompactsWhenTheCounterFitsButTheGapDoesNot) {
  fill_ten();
  // The higher index goes first, so that index 2 still means k2 afterwards.
  leaf_node::delete_cell_at(page, 5);
  leaf_node::delete_at(page, 2);
  ASSERT_EQ(page.free_space(), 176 + 2 * 792);
  // The lowest cell still starts at 260 and eight slots end at 80, so after a new slot the gap
  // holds only 178 bytes, though the counter shows 1760.
  ASSERT_LT(page.cell_area_start() - (64 + 2 * 8) - 2, 1000);

  ASSERT_TRUE(put("k45", std::string(990, 'n')));  // a 1000-byte cell
  EXPECT_EQ(keys_of(page),
            (std::vector<std::string>{"k0", "k1", "k3", "k4", "k45", "k6", "k7", "k8", "k9"}));
  // The old cells lie back to back from 8160 in slot order, the new one below.
  EXPECT_EQ(page.cell_area_start(), 8160 - 8 * 790 - 1000);
  EXPECT_EQ(page::cell_offset(page, 4), page.cell_area_start());
  EXPECT_EQ(page::cell_offset(page, 0), 8160 - 790);
  EXPECT_EQ(page::cell_offset(page, 9 - 1), 8160 - 8 * 790);
  EXPECT_EQ(page.free_space(), accounted_free(page));
  EXPECT_EQ(text(leaf_node::cell_at(page, 5).value), std::string(781, 'a' + 6));
}

TEST_F(LeafCellOpsTest, NoRoomEvenAfterCompactionIsAFalseResult) {
  fill_ten();
  leaf_node::delete_cell_at(page, 0);  // 968 free in holes and gap together
  const Page before = page;
  // The 972 bytes needed exceed the 968 free by four, so compacting could not help and the page
  // must stay untouched.
  EXPECT_FALSE(put("k00", std::string(960, 'x')));  // 970 + 2 bytes needed
  EXPECT_TRUE(same_body(page, before));
}

TEST_F(LeafCellOpsTest, SameLengthUpdateRewritesInPlace) {
  ASSERT_TRUE(put("a", "1111"));
  ASSERT_TRUE(put("b", "2222"));
  const auto area = page.cell_area_start();
  const auto free = page.free_space();
  // The key and value lengths are unchanged, so the cell keeps its place even though its type
  // changes.
  ASSERT_TRUE(leaf_node::update_at(page, 1, bytes("b"), ValueType::Tombstone, bytes("3333")));
  EXPECT_EQ(page.cell_area_start(), area);
  EXPECT_EQ(page.free_space(), free);
  EXPECT_EQ(text(leaf_node::cell_at(page, 1).value), "3333");
  EXPECT_EQ(leaf_node::cell_at(page, 1).value_type, ValueType::Tombstone);

  // A longer value no longer fits the old cell, yet the entry must keep its slot position and the
  // counter must stay exact.
  ASSERT_TRUE(leaf_node::update_at(page, 0, bytes("a"), ValueType::Inline, bytes("longer value")));
  EXPECT_EQ(keys_of(page), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(text(leaf_node::cell_at(page, 0).value), "longer value");
  EXPECT_EQ(page.free_space(), accounted_free(page));
}

TEST_F(LeafCellOpsTest, InsertOfAPresentKeyPlacesANewCell) {
  ASSERT_TRUE(put("a", "1111"));
  const auto area = page.cell_area_start();
  const auto free = page.free_space();
  ASSERT_TRUE(put("a", "2222"));
  EXPECT_EQ(page.cell_count(), 1);
  // The new cell takes 7 + 1 + 4 = 12 bytes from the gap. The counter gets the old cell and slot
  // back and pays the same for the new ones, so it does not move.
  EXPECT_EQ(page.cell_area_start(), area - 12);  // the old cell stays as a hole
  EXPECT_EQ(page.free_space(), free);
  EXPECT_EQ(text(leaf_node::cell_at(page, 0).value), "2222");
}

TEST_F(LeafCellOpsTest, ReplacingInsertWithoutRoomHasAlreadyRemovedTheOldCell) {
  fill_ten();
  // Even with the old k3 returned, 968 bytes are free against 2012 needed. The removal comes
  // before the room check, so after a false result a caller can no longer read the old value from
  // this page.
  EXPECT_FALSE(put("k3", std::string(2000, 'q')));
  EXPECT_FALSE(leaf_node::search(page, bytes("k3")).found);
  EXPECT_EQ(page.cell_count(), 9);
  EXPECT_EQ(page.free_space(), accounted_free(page));
}

TEST_F(LeafCellOpsTest, HintedInsertGivesTheSamePageForEveryHint) {
  for (const char* k : {"b", "d", "f"}) ASSERT_TRUE(put(k, "v"));
  for (const char* key : {"a", "c", "d", "e", "g"}) {
    Page expected = page;
    ASSERT_TRUE(leaf_node::insert(expected, bytes(key), ValueType::Inline, bytes("new")));
    // With three cells, hints 4 and 5 are out of range, and most others are wrong for the key. "d"
    // covers replacement of a present key.
    for (std::size_t hint = 0; hint <= 5; ++hint) {
      Page hinted = page;
      ASSERT_TRUE(
          leaf_node::insert_hinted(hinted, hint, bytes(key), ValueType::Inline, bytes("new")));
      EXPECT_TRUE(same_body(hinted, expected)) << "key " << key << " hint " << hint;
    }
  }
}

TEST_F(LeafCellOpsTest, DeleteReturnsTheCellAndItsSlotToTheCounter) {
  ASSERT_TRUE(put("a", "12345"));
  ASSERT_TRUE(put("b", "6"));
  const auto area = page.cell_area_start();
  leaf_node::delete_cell_at(page, 0);
  EXPECT_EQ(keys_of(page), std::vector<std::string>{"b"});
  EXPECT_EQ(page.free_space(), 8096 - (7 + 1 + 1 + 2));
  // "b" lies below "a", so deleting "a" leaves a hole above it and the start of the cell area
  // stays put.
  EXPECT_EQ(page.cell_area_start(), area);
  // One cell is left, so index 1 is just past the end. Both delete functions raise an internal
  // error that names the function called.
  EXPECT_EQ(test::internal_error_of([&] { leaf_node::delete_cell_at(page, 1); }),
            test::unreachable_text("delete_cell_at: index out of bounds"));
  EXPECT_EQ(test::internal_error_of([&] { leaf_node::delete_at(page, 1); }),
            test::unreachable_text("delete_at: index out of bounds"));
}

TEST_F(LeafCellOpsTest, ValueTypeByteAboveTwoReadsAsInline) {
  ASSERT_TRUE(put("k", "v", ValueType::Tombstone));
  // The type byte follows the key, 6 bytes plus the key length into the cell; here the key is one
  // byte long.
  page.data()[page::cell_offset(page, 0) + 6 + 1] = 7;
  EXPECT_EQ(leaf_node::cell_at(page, 0).value_type, ValueType::Inline);
}

TEST_F(LeafCellOpsTest, CellOperationsLeaveHeaderBytesFrom30Alone) {
  MerkleHash digest;
  digest.fill(0xAB);
  page.set_subtree_digest(digest);
  fill_ten();
  leaf_node::delete_cell_at(page, 3);
  // The cell and its slot need 912 bytes. The counter has 968 but the gap only 178, which forces
  // the compaction.
  ASSERT_TRUE(put("k35", std::string(900, 'c')));  // compacts
  ASSERT_TRUE(leaf_node::update_at(page, 0, bytes("k0"), ValueType::Inline, bytes("short")));
  std::vector<SecretBuffer> cells;
  cells.push_back(leaf_node::raw_cell_at(page, 0));
  page::rebuild_cells(page, cells);
  EXPECT_EQ(page.right_child(), 0u);
  EXPECT_EQ(page.subtree_digest(), digest);
  for (std::size_t i = 30; i < 36; ++i) EXPECT_EQ(page.data()[i], 0) << i;
}

TEST_F(LeafCellOpsTest, AppendAndRebuildPlaceRawCellsInGivenOrder) {
  const SecretBuffer z = leaf_node::encode_cell(bytes("z"), ValueType::Inline, bytes("1"));
  const SecretBuffer a = leaf_node::encode_cell(bytes("a"), ValueType::Inline, bytes("2"));
  ASSERT_TRUE(page::try_append_cell(page, z.span()));
  // Appending always uses the next slot, so keeping keys sorted is up to the caller.
  ASSERT_TRUE(page::try_append_cell(page, a.span()));  // no regard to key order
  EXPECT_EQ(keys_of(page), (std::vector<std::string>{"z", "a"}));
  EXPECT_EQ(page.free_space(), 8096 - 2 * 11);

  std::vector<SecretBuffer> cells;
  cells.emplace_back(a.span());
  cells.emplace_back(z.span());
  // Rebuilding replaces the old cells instead of adding to them: two remain, packed down from 8160
  // in the order of the vector.
  page::rebuild_cells(page, cells);
  EXPECT_EQ(keys_of(page), (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(page::cell_offset(page, 0), 8160 - 9);
  EXPECT_EQ(page.free_space(), 8096 - 2 * 11);

  // The gap check reserves the new slot: a cell of gap + 1 bytes is refused.
  Page full = Page::create(1, PageType::Leaf, 1);
  // 8095 bytes and the 2-byte slot exceed the 8096 available by one; dropping a byte makes the fit
  // exact.
  std::vector<std::uint8_t> big(8096 - 2 + 1);
  EXPECT_FALSE(page::try_append_cell(full, big));
  big.pop_back();
  EXPECT_TRUE(page::try_append_cell(full, big));
  EXPECT_EQ(full.free_space(), 0);

  std::vector<SecretBuffer> too_many;
  too_many.emplace_back(std::span<const std::uint8_t>(big));
  too_many.emplace_back(a.span());
  // The two cells need 8096 + 11 bytes. Unlike try_append_cell, rebuild_cells treats lack of room
  // as an internal error, so callers must make sure of the total size beforehand.
  EXPECT_EQ(test::internal_error_of([&] { page::rebuild_cells(page, too_many); }),
            test::unreachable_text("rebuild_cells: cell data should fit"));
}

}  // namespace
}  // namespace orvanta
