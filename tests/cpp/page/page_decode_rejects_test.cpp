// The checked decoder rejects each kind of malformed body with its rule's
// message, in rule order, and accepts what the cell operations build.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/page.h"
#include "page/page_decode.h"
#include "page/slot_array.h"
#include "page_test_support.h"

namespace orvanta {
namespace {

using test::bytes;
using Kind = StorageError::Kind;

// Apart from the wrong-id case, the reject cases request the id their page was built with, so the
// rule under test is what fails. Child ids in the branch cases differ from 9 except where a branch
// must point at itself.
constexpr PageId kLeafId = 5;
constexpr PageId kBranchId = 9;

// A leaf of page 5 holding `cells` (key, type, value), in key order.
Page leaf(const std::vector<std::tuple<std::string, ValueType, std::string>>& cells) {
  Page page = Page::create(kLeafId, PageType::Leaf, 1);
  for (const auto& [key, type, value] : cells) {
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void. A failed insert is reported and the loop goes on with the next cell.
    EXPECT_TRUE(leaf_node::insert(page, bytes(key), type, bytes(value)));
  }
  return page;
}

// One inline cell "k" -> "v": 9 bytes at offset 8151.
Page one_cell_leaf() { return leaf({{"k", ValueType::Inline, "v"}}); }

// The reject cases rely on insert storing the value as given, so that a 9-byte reference or a bad
// first page reaches the decoder.
Page overflow_ref_leaf(std::string value) {
  return leaf({{"k", ValueType::Overflow, std::move(value)}});
}

std::string ref(PageId first, std::uint32_t length) {
  // The string needs its eight bytes before the two stores, which write in place at 0 and 4, low
  // byte first. ref(3, 9000) gives the bytes 03 00 00 00 28 23 00 00.
  std::string out(8, '\0');
  store_u32_le(reinterpret_cast<std::uint8_t*>(out.data()), first);
  store_u32_le(reinterpret_cast<std::uint8_t*>(out.data()) + 4, length);
  return out;
}

// A branch of page 9 with raw cells appended in the given order (no order
// check), so crafted separators and children stay as given.
Page branch(const std::vector<std::pair<PageId, std::string>>& cells, PageId right) {
  Page page = Page::create(kBranchId, PageType::Branch, 1);
  for (const auto& [child, key] : cells) {
    EXPECT_TRUE(page::try_append_cell(page, branch_node::encode_cell(child, bytes(key)).span()));
  }
  // The right child is numbered after the children held in cells: with two cells it is child 2, as
  // in the points-back message.
  page.set_right_child(right);
  return page;
}

void set_slot(Page& page, std::size_t i, std::uint16_t offset) {
  // Slots are two-byte cell offsets that start after the 64-byte header, so slot 1 lies at byte
  // 66. Only the slot changes; the cell bytes, cell count and free space keep their values.
  store_u16_le(page.data() + 64 + 2 * i, offset);
}

template <class Edit>
std::function<Page()> edited(std::function<Page()> base, Edit edit) {
  // Each call builds a new page and edits that one, so a case can be built more than once without
  // edits piling up. The entry-decoder test depends on this.
  return [base = std::move(base), edit] {
    Page page = base();
    edit(page);
    return page;
  };
}

struct RejectCase {
  const char* rule;
  std::function<Page()> build;
  PageId requested;
  Kind kind;
  std::string message;  // the diagnostic for DatabaseCorrupted
};

// A leaf cell is a 2-byte key length, a 4-byte value length, the key, a type byte and the value.
// The cell "k" -> "v" starts at 8160 - 9 = 8151. A slot moved to 8155 ends the header at 8155 + 6
// = 8161. A key length of 3 ends the key at 8157 + 3 = 8160, with no byte left for the type. A
// value length of 2 ends the value at 8159 + 2 = 8161.
std::vector<RejectCase> reject_cases() {
  const auto corrupted = Kind::DatabaseCorrupted;
  // An empty page has 8160 - 64 = 8096 free bytes, and a cell costs its size plus a 2-byte slot:
  // two 9-byte leaf cells leave 8096 - 22 = 8074, one 7-byte branch cell leaves 8087. A branch
  // cell is a 4-byte child, a 2-byte key length and the key, so "d" starts at 8153 and a key
  // length of 2 ends at 8159 + 2 = 8161. A count of 4049 ends the slots at 64 + 8098 = 8162.
  return {
      {"wrong page id", one_cell_leaf, 6, corrupted, "body holds page page:5, expected page page:6"},
      {"page type 0", edited(one_cell_leaf, [](Page& p) { p.set_page_type(PageType{0}); }),
       kLeafId, Kind::InvalidPageType, "invalid page type 0"},
      {"page type 5", edited(one_cell_leaf, [](Page& p) { p.set_page_type(PageType{5}); }),
       kLeafId, Kind::InvalidPageType, "invalid page type 5"},
      {"slot array past the body",
       edited([] { return leaf({}); }, [](Page& p) { p.set_cell_count(4049); }), kLeafId,
       corrupted, "cell pointer array ends at 8162, beyond page body 8160"},
      {"cell area past the body",
       edited([] { return leaf({}); }, [](Page& p) { p.set_cell_area_start(8161); }), kLeafId,
       corrupted, "cell area starts at 8161, outside 64..=8160"},
      {"cell area over the slots",
       edited(one_cell_leaf, [](Page& p) { p.set_cell_area_start(65); }), kLeafId, corrupted,
       "cell area starts at 65, outside 66..=8160"},
      {"slot below the cell area", edited(one_cell_leaf, [](Page& p) { set_slot(p, 0, 8150); }),
       kLeafId, corrupted, "cell 0 offset 8150 lies outside cell area 8151..8160"},
      {"slot at the body end", edited(one_cell_leaf, [](Page& p) { set_slot(p, 0, 8160); }),
       kLeafId, corrupted, "cell 0 offset 8160 lies outside cell area 8151..8160"},
      {"leaf header past the body", edited(one_cell_leaf, [](Page& p) { set_slot(p, 0, 8155); }),
       kLeafId, corrupted, "leaf cell 0 header ends at 8161, beyond page body 8160"},
      {"leaf key leaves no type byte",
       edited(one_cell_leaf, [](Page& p) { store_u16_le(p.data() + 8151, 3); }), kLeafId,
       corrupted, "leaf cell 0 key ends at 8160, leaving no value type byte"},
      {"leaf value past the body",
       edited(one_cell_leaf, [](Page& p) { store_u32_le(p.data() + 8151 + 2, 2); }), kLeafId,
       corrupted, "leaf cell 0 value ends at 8161, beyond page body 8160"},
      {"invalid value type", edited(one_cell_leaf, [](Page& p) { p.data()[8151 + 7] = 3; }),
       kLeafId, corrupted, "leaf cell 0 has invalid value type 3"},
      {"overlapping cells",
       edited([] { return leaf({{"a", ValueType::Inline, "1"}, {"b", ValueType::Inline, "2"}}); },
              [](Page& p) { set_slot(p, 1, 8151); }),
       kLeafId, corrupted, "cells 0 and 1 overlap at byte 8151"},
      {"free-space accounting",
       edited([] { return leaf({}); }, [](Page& p) { p.set_free_space(8095); }), kLeafId,
       corrupted, "free-space accounting records 8095 bytes, expected 8096"},
      {"accounting before key order",
       edited([] { return leaf({{"a", ValueType::Inline, "1"}, {"b", ValueType::Inline, "2"}}); },
              [](Page& p) {
                // Cell "b" went in second and lies at 8151 - 9 = 8142, its key after the 6-byte
                // header. With the next line the page breaks two rules, equal keys and wrong free
                // space, and the expected message tells which check comes first.
                p.data()[8142 + 6] = 'a';
                p.set_free_space(1);
              }),
       kLeafId, corrupted, "free-space accounting records 1 bytes, expected 8074"},
      {"equal leaf keys",
       edited([] { return leaf({{"a", ValueType::Inline, "1"}, {"b", ValueType::Inline, "2"}}); },
              [](Page& p) { p.data()[8142 + 6] = 'a'; }),
       kLeafId, corrupted, "leaf keys 0 and 1 are not strictly ordered"},
      {"overflow reference of 9 bytes", [] { return overflow_ref_leaf(ref(3, 9000) + "x"); },
       kLeafId, corrupted, "leaf cell 0 overflow reference has 9 bytes instead of 8"},
      {"overflow reference to page 0", [] { return overflow_ref_leaf(ref(0, 9000)); }, kLeafId,
       corrupted, "leaf cell 0 overflow reference has invalid first page page:0"},
      {"overflow reference to no page", [] { return overflow_ref_leaf(ref(0xFFFFFFFF, 9000)); },
       kLeafId, corrupted, "leaf cell 0 overflow reference has invalid first page page:4294967295"},
      {"overflow length above 1 GiB", [] { return overflow_ref_leaf(ref(3, 1073741825)); },
       kLeafId, corrupted, "leaf cell 0 overflow length 1073741825 exceeds 1073741824"},
      {"branch header past the body",
       edited([] { return branch({{1, "d"}}, 2); }, [](Page& p) { set_slot(p, 0, 8155); }),
       kBranchId, corrupted, "branch cell 0 header ends at 8161, beyond page body 8160"},
      {"branch key past the body",
       edited([] { return branch({{1, "d"}}, 2); },
              [](Page& p) { store_u16_le(p.data() + 8153 + 4, 2); }),
       kBranchId, corrupted, "branch cell 0 key ends at 8161, beyond page body 8160"},
      {"branch accounting",
       edited([] { return branch({{1, "d"}}, 2); }, [](Page& p) { p.set_free_space(0); }),
       kBranchId, corrupted, "free-space accounting records 0 bytes, expected 8087"},
      {"branch separators out of order", [] { return branch({{1, "b"}, {2, "a"}}, 3); },
       kBranchId, corrupted, "branch separator keys 0 and 1 are not strictly ordered"},
      {"invalid branch child", [] { return branch({{1, "a"}, {0xFFFFFFFF, "b"}}, 3); }, kBranchId,
       corrupted, "branch child 1 is invalid"},
      {"branch child points back", [] { return branch({{1, "a"}, {2, "b"}}, kBranchId); },
       kBranchId, corrupted, "branch child 2 points back to page page:9"},
      {"duplicate branch child", [] { return branch({{4, "a"}, {4, "b"}}, 5); }, kBranchId,
       corrupted, "branch child duplicates page page:4"},
  };
}

TEST(PageDecodeRejectsTest, EachRuleRejectsWithItsMessage) {
  for (const RejectCase& c : reject_cases()) {
    SCOPED_TRACE(c.rule);
    const Page body = c.build();
    std::string diagnostic;
    const auto result = page::decode_checked(body, c.requested, &diagnostic);
    // ASSERT stops the test at the first body that is accepted, because the next line reads an
    // error that a success does not hold.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(diagnostic, c.message);
  }
}

TEST(PageDecodeRejectsTest, InvalidPageTypeCarriesPageAndType) {
  Page body = one_cell_leaf();
  body.set_page_type(PageType{77});
  // No diagnostic string is passed here. The error's own message names the page as well, while the
  // diagnostic in the table above gives only the type.
  const auto result = page::decode_checked(body, kLeafId);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "invalid page type 77 on page page:5");
}

TEST(PageDecodeRejectsTest, EntryDecodersApplyTheSameRulesAfterTheirOwnType) {
  for (const RejectCase& c : reject_cases()) {
    // The entry decoders take no requested id and word a wrong page type in their own way, so the
    // wrong-id and page-type cases do not apply to them.
    if (c.kind != Kind::DatabaseCorrupted || c.requested != c.build().page_id()) continue;
    SCOPED_TRACE(c.rule);
    const Page body = c.build();
    // The cases kept by the filter leave the page type as built, so a page that is not a leaf here
    // is a branch.
    if (body.page_type() == PageType::Leaf) {
      const auto entries = leaf_node::decode_entries(body);
      ASSERT_FALSE(entries.has_value());
      EXPECT_EQ(entries.error(), c.message);
    } else {
      const auto children = branch_node::decode_children(body);
      ASSERT_FALSE(children.has_value());
      EXPECT_EQ(children.error(), c.message);
    }
  }
  // Each decoder is given the other's page type, and the message shows the stored number: 1 for a
  // branch, 2 for a leaf.
  EXPECT_EQ(leaf_node::decode_entries(branch({}, 2)).error(),
            "checked leaf decode received page type 1");
  EXPECT_EQ(branch_node::decode_children(one_cell_leaf()).error(),
            "checked branch decode received page type 2");
}

TEST(PageDecodeRejectsTest, OverflowAndPendingFreePagesPassWhateverTheyHold) {
  for (const PageType type : {PageType::Overflow, PageType::PendingFree}) {
    Page body = Page::create(3, type, 1);
    // On a leaf, 9999 cells would end the slot array at 64 + 19998 = 20062, far beyond 8160. These
    // two page types are exempt from the cell and free-space rules.
    body.set_cell_count(9999);
    body.set_free_space(1);
    EXPECT_TRUE(page::decode_checked(body, 3).has_value());
  }
}

TEST(PageDecodeRejectsTest, BuiltPagesPassAndDecodeToTheirEntries) {
  EXPECT_TRUE(page::decode_checked(leaf({}), kLeafId).has_value());
  // The cells go in as b, a, c and must come back as a, b, c, so slot order follows the keys and
  // not the order of insertion.
  Page body = leaf({{"b", ValueType::Inline, "two"},
                    {"a", ValueType::Overflow, ref(7, 5000)},
                    {"c", ValueType::Tombstone, ""}});
  // A second insert of "b" replaces the first: the entry count below stays 3 and the value reads
  // "2".
  ASSERT_TRUE(leaf_node::insert(body, bytes("b"), ValueType::Inline, bytes("2")));  // offsets not monotone
  ASSERT_TRUE(page::decode_checked(body, kLeafId).has_value());
  const auto entries = leaf_node::decode_entries(body);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ(test::text((*entries)[0].key.span()), "a");
  EXPECT_EQ((*entries)[0].value_type, ValueType::Overflow);
  EXPECT_EQ(test::text((*entries)[1].value.span()), "2");
  EXPECT_EQ((*entries)[2].value_type, ValueType::Tombstone);

  Page node = Page::create(kBranchId, PageType::Branch, 1);
  node.set_right_child(10);
  ASSERT_TRUE(branch_node::insert_separator(node, 0, 10, bytes("m"), 11));
  // The first call puts "m" between children 10 and 11; this one splits child 10 again, with "f"
  // between 12 and 10. Read from left to right the node is 12, f, 10, m, 11.
  ASSERT_TRUE(branch_node::insert_separator(node, 0, 12, bytes("f"), 10));
  ASSERT_TRUE(page::decode_checked(node, kBranchId).has_value());
  const auto children = branch_node::decode_children(node);
  ASSERT_TRUE(children.has_value());
  // The list has one entry per separator, each with the child to its left, so the right child is
  // not among them.
  ASSERT_EQ(children->size(), 2u);
  EXPECT_EQ((*children)[0].child, 12u);
  EXPECT_EQ(test::text((*children)[1].key.span()), "m");
  EXPECT_EQ((*children)[1].child, 10u);
}

}  // namespace
}  // namespace orvanta
