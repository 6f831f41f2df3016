// The integrity walk over hand-built files: which issues a shape of pages
// yields, exactly, and what is counted and entered after a fault.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/endian.h"
#include "io/file_header.h"
#include "txn/integrity_check.h"
#include "txn/page_file_support.h"
#include "txn/pending_free.h"
#include "io/named_table_directory.h"
#include "txn/table_descriptor.h"

namespace orvanta::test {
namespace {

// Gives the encoded descriptor as a string, so it can serve as the value of a cell in the name
// tree. The encoding is 20 bytes long; tests cut it to 19 or pass depth 0 to get a faulty one.
std::string descriptor(PageId root, std::uint64_t count, std::uint16_t depth = 1) {
  const auto raw = TableDescriptor{root, count, depth, 0}.encode();
  return std::string(raw.begin(), raw.end());
}

// A file whose slot 0 holds `slot` (no digests unless a test says so) and
// whose slot 1 is empty.
struct Crafted {
  // The starting slot describes a one-level tree at page 0, committed by txn 5. Tests that build a
  // deeper tree or store entries must set tree_depth and entry_count to match, or the walk reports
  // those differences as well.
  Crafted() {
    slot.txn_id = 5;
    slot.root = 0;
    slot.tree_depth = 1;
    // Both fields get the same value because a difference between them is an issue of its own.
    // With a mark of 10, a root of 40 counts as out of bounds.
    slot.high_water_mark = slot.total_pages = 10;
    slot.mac_context = 1;
  }
  // Returns void because the fatal ASSERT macros can only be used in such functions. The patch
  // works on the serialized bytes, after sealing, so it can produce a slot that the normal writer
  // would not.
  void write_header(const std::function<void(FileHeader::Bytes&)>& patch = nullptr) {
    FileHeader header;
    header.file_id = 7;
    // Sealing happens here and not in the constructor, so tests can change the slot freely until
    // the header is written. It must come before the copy into the header, or the copy would carry
    // the old seal.
    slot.seal(kMacKey);
    header.slots[0] = slot;
    FileHeader::Bytes raw = header.serialize();
    if (patch) patch(raw);
    ASSERT_TRUE(file.io().write_at(0, raw).has_value());
  }
  // Checks what is in the file now; changes to the slot count only once write_header has run. If
  // the check itself fails, the test is marked failed and goes on with an empty report.
  IntegrityReport run() {
    auto report = check_file_integrity(file.io(), file.cipher(), false, nullptr);
    EXPECT_TRUE(report.has_value());
    return report.value_or(IntegrityReport{});
  }
  // Writes the header, runs the check and keeps the report in last, where message() and the page
  // counts are read afterwards. It can be called again after changing pages or the slot, and then
  // replaces that report.
  std::vector<std::string> names() {
    write_header();
    last = run();
    std::vector<std::string> out;
    for (const IntegrityIssue& issue : last.issues) out.emplace_back(issue.name());
    return out;
  }
  // Uses at(), so a missing issue raises an exception instead of reading past the end of the
  // vector.
  std::string message(std::size_t i) const { return last.issues.at(i).message(); }

  PageFile file;
  CommitSlot slot;
  IntegrityReport last;
};

using Names = std::vector<std::string>;

// The separators "m" and "c" are out of order, so no sensible range lies between them. Key "k" in
// page 2 would break any range made from them, yet only the order fault is expected: the children
// are held to the bounds of the branch itself.
TEST(IntegrityWalk, MisorderedSeparatorsLeaveChildrenWithTheBranchBounds) {
  Crafted c;
  c.file.put(test::branch_page(0, {{1, "m"}, {2, "c"}}, 3));
  c.file.put(test::leaf_page(1, {{"a", "1"}}));
  c.file.put(test::leaf_page(2, {{"k", "1"}}));  // between the misordered separators
  c.file.put(test::leaf_page(3, {{"z", "1"}}));
  c.slot.tree_depth = 2;
  // Three entries, one per leaf: the leaves below a misordered branch are still counted, otherwise
  // an entry count mismatch would join the list.
  c.slot.entry_count = 3;
  EXPECT_EQ(c.names(), (Names{"key_order_violation"}));
  EXPECT_EQ(c.message(0), "page:0 has keys out of order at index 1");
  EXPECT_EQ(c.last.pages_checked, 4u);
}

TEST(IntegrityWalk, KeysOutsideTheParentRangeAreReported) {
  Crafted c;
  c.file.put(test::branch_page(0, {{1, "m"}}, 2));
  // Page 1 lies left of separator "m", so "a" fits and "n", at index 1, does not.
  c.file.put(test::leaf_page(1, {{"a", "1"}, {"n", "1"}}));
  // A key equal to the separator belongs to the right side, so "m" here is in range and gives no
  // issue.
  c.file.put(test::leaf_page(2, {{"m", "1"}}));
  c.slot.tree_depth = 2;
  c.slot.entry_count = 3;
  EXPECT_EQ(c.names(), (Names{"key_range_violation"}));
  EXPECT_EQ(c.message(0), "page:1 has a key outside its parent range at index 1");
}

TEST(IntegrityWalk, LeafReachedTwiceIsReportedOnceAndCountedOnce) {
  Crafted c;
  // The cell and the right child both lead to page 1. Its keys "m" and "n" fit only the right
  // side, and no range fault is expected, so the page is entered through the right child first and
  // the cell's reference is the repeat.
  c.file.put(test::branch_page(0, {{1, "m"}}, 1));
  c.file.put(test::leaf_page(1, {{"m", "1"}, {"n", "2"}}));
  c.slot.tree_depth = 2;
  // Counting the leaf a second time would give four entries and add a mismatch.
  c.slot.entry_count = 2;
  EXPECT_EQ(c.names(), (Names{"duplicate_page_ref"}));
  EXPECT_EQ(c.last.pages_checked, 2u);
}

TEST(IntegrityWalk, InvalidRightChildStillWalksTheCells) {
  Crafted c;
  // Only the right-child reference is unusable. The cell still leads to page 1, whose single entry
  // must be counted for the slot's entry_count of 1 to hold.
  c.file.put(test::branch_page(0, {{1, "m"}}, kInvalidPageId));
  c.file.put(test::leaf_page(1, {{"a", "1"}}));
  c.slot.tree_depth = 2;
  c.slot.entry_count = 1;
  EXPECT_EQ(c.names(), (Names{"malformed_page"}));
  EXPECT_EQ(c.message(0),
            "page:0 has malformed cell metadata: branch right-child reference is invalid");
}

TEST(IntegrityWalk, MalformedAndUnreadablePagesAreNotEntered) {
  Crafted c;
  c.file.put(test::branch_page(0, {{1, "m"}}, 2));
  // This leaf has further faults on purpose: "b" stands before "a", and an overflow reference
  // names page 8, which is not in the file. Neither may be reported, because a page with bad
  // accounting is not entered.
  Page off_by_one =
      test::leaf_page(1, {{"b", "1"}, {"a", test::overflow_ref(8, 4), ValueType::Overflow}});
  off_by_one.set_free_space(off_by_one.free_space() - 1);
  c.file.put(off_by_one);
  c.file.put(test::leaf_page(2, {{"x", "1"}}));
  // Damages page 2 after it was stored, so its authentication tag no longer matches. The right
  // child is visited first, which puts page_tampered ahead of page 1's issue.
  c.file.flip(2);
  c.slot.tree_depth = 2;
  EXPECT_EQ(c.names(), (Names{"page_tampered", "malformed_page"}));  // nothing counted
  EXPECT_EQ(c.message(1),
            "page:1 has malformed cell metadata: free-space accounting does not match live cells");
  EXPECT_EQ(c.last.pages_checked, 2u);  // the branch and the malformed leaf
}

TEST(IntegrityWalk, ShallowRecordedDepthIsReported) {
  Crafted c;
  c.file.put(test::branch_page(0, {{1, "m"}}, 2));
  c.file.put(test::leaf_page(1, {{"a", "1"}}));
  c.file.put(test::leaf_page(2, {{"m", "1"}}));
  // The slot keeps its depth of 1 although the tree has two levels. Both leaves lie too deep, but
  // the fault is reported once, for page 2 as the first one reached, and their two entries still
  // count.
  c.slot.entry_count = 2;
  EXPECT_EQ(c.names(), (Names{"tree_depth_mismatch"}));
  EXPECT_EQ(c.message(0), "tree at page:0 records walk capacity 1, but page:2 requires depth 2");
}

TEST(IntegrityWalk, OverflowChainWithTooManyPages) {
  Crafted c;
  // 8092 bytes is what one overflow page holds, so the declared length allows a chain of exactly
  // one page.
  const std::string data(8092, 'd');
  c.file.put(test::leaf_page(0, {{"v", test::overflow_ref(1, 8092), ValueType::Overflow}}));
  c.file.put(test::overflow_page(1, data, 2));
  c.file.put(test::overflow_page(2, data, 3));
  // A next page of 0 ends an overflow chain. The walk goes on to this end after finding one page
  // too many, hence 3 * 8092 = 24276 bytes in the second message, while the page-count issue
  // appears only once, at the second page.
  c.file.put(test::overflow_page(3, data, 0));
  c.slot.entry_count = 1;
  EXPECT_EQ(c.names(),
            (Names{"overflow_chain_page_count_out_of_bounds", "overflow_chain_length_mismatch"}));
  EXPECT_EQ(c.message(0),
            "overflow chain at page:1 uses 2 pages; at most 1 are valid for its declared length");
  EXPECT_EQ(c.message(1), "overflow chain at page:1 declares 8092 bytes but contains 24276");
}

TEST(IntegrityWalk, OverflowReferenceFaults) {
  Crafted c;
  // The length of cell c, 0x40000001, is 1073741825, one byte over the maximum. Cell b holds 7
  // bytes where a reference needs 8.
  Page leaf = test::leaf_page(0, {{"a", test::overflow_ref(0, 0), ValueType::Overflow},
                                  {"b", "1234567", ValueType::Overflow},
                                  {"c", test::overflow_ref(1, 0x40000001), ValueType::Overflow}});
  c.file.put(leaf);
  Page wide = test::overflow_page(1, "", 0);
  // Overwrites the length field directly with a value above the 8092 bytes that fit. It must
  // happen before the page is put into the file.
  store_u32_le(wide.data() + kOverflowDataLengthOffset, 9000);
  c.file.put(wide);
  // A faulty overflow value does not remove its cell from the count, so the slot records all
  // three.
  c.slot.entry_count = 3;
  // Cell a: no pages, no issue. Cell b: 7 bytes. Cell c: too long, and its
  // one page declares too much data (the total is then abandoned).
  EXPECT_EQ(c.names(), (Names{"malformed_overflow_reference", "overflow_length_out_of_bounds",
                              "overflow_page_data_length_out_of_bounds"}));
  // The second run keeps only cell a, showing that a reference with length 0 is valid and that no
  // chain page is read for it: one page is checked in all.
  c.file.put(test::leaf_page(0, {{"a", test::overflow_ref(0, 0), ValueType::Overflow}}));
  c.slot.entry_count = 1;
  EXPECT_EQ(c.names(), Names{});
  EXPECT_EQ(c.last.pages_checked, 1u);
}

TEST(IntegrityWalk, PagesOfTheWrongTypeOrFromTheFuture) {
  Crafted c;
  c.file.put(test::branch_page(0, {{1, "m"}}, 2));
  c.file.put(Page::create(1, PageType::Overflow, 1));
  // Written by txn 9 while the slot commits txn 5. The page is still walked, so its one entry
  // counts, and as the right child it is reported before page 1.
  c.file.put(test::leaf_page(2, {{"m", "1"}}, 9));
  c.slot.tree_depth = 2;
  c.slot.entry_count = 1;
  EXPECT_EQ(c.names(), (Names{"page_transaction_out_of_bounds", "invalid_page_type"}));
  EXPECT_EQ(c.message(0), "page:2 belongs to future txn:9, beyond commit txn:5");
  EXPECT_EQ(c.message(1), "page:1 is not a Leaf or Branch page");
}

TEST(IntegrityWalk, NameHashCollisionsAndDirectoryRepeats) {
  Crafted c;
  // "t108516" and "t74820" share the name hash 0x2e562534.
  c.file.put(test::leaf_page(0, {}));
  c.file.put(test::leaf_page(1, {{"t108516", descriptor(2, 0)}, {"t74820", descriptor(3, 1)}}));
  c.file.put(test::leaf_page(2, {}));
  c.file.put(test::leaf_page(3, {{"k", "v"}}));
  c.slot.named_table_root = 1;
  // A directory entry with the shared hash naming tree 2 again: one nameless
  // record, walked once with the (hash, root) of the first record.
  c.slot.directory = {{0, 0x2e562534, 2, 1}, {0, 0x11, 0, 0}, {0, 0x11, 0, 0}};
  EXPECT_EQ(c.names(), (Names{"named_table_hash_collision", "duplicate_named_table_slot_hash"}));
  EXPECT_EQ(c.message(0), "named tables `t108516` and `t74820` share slot hash 0x2e562534");
  EXPECT_EQ(c.message(1), "named-table slot entries 1 and 2 repeat hash 0x00000011");
}

TEST(IntegrityWalk, TableDescriptorFaults) {
  Crafted c;
  c.file.put(test::leaf_page(0, {}));
  c.file.put(test::leaf_page(
      1, {{"a", descriptor(2, 0).substr(0, 19)}, {"b", "", ValueType::Tombstone},
          {"c", descriptor(2, 0, 0)}, {"d", descriptor(40, 0)}, {"e", descriptor(2, 0)}}));
  c.file.put(test::leaf_page(2, {}));
  c.slot.named_table_root = 1;
  // The directory gives table "e" its count: 3 recorded against 0 found.
  c.slot.directory = {{3, static_cast<std::uint32_t>(0), 0, 0}};
  // The hash links the entry to table "e". With root and depth 0 the entry supplies only the
  // count, 3, which replaces the 0 in the descriptor.
  c.slot.directory[0].name_hash = named_table_hash("e");
  EXPECT_EQ(c.names(), (Names{"malformed_table_descriptor", "invalid_table_descriptor",
                              "invalid_table_descriptor", "named_table_entry_count_mismatch"}));
  EXPECT_EQ(c.message(0),
            "page:1 uses Inline with 19 bytes for table descriptor `a`; an Inline value of "
            "exactly 20 bytes is required");
  EXPECT_EQ(c.message(1), "page:1 has an invalid descriptor for table `c`: tree depth is zero");
  EXPECT_EQ(c.message(2),
            "page:1 has an invalid descriptor for table `d`: root page lies beyond the commit "
            "high-water mark");
}

TEST(IntegrityWalk, PendingFreeChainFaults) {
  Crafted c;
  c.file.put(test::leaf_page(0, {}));
  Page chain = Page::create(1, PageType::PendingFree, 5);
  // The pending-free chain ends with kInvalidPageId, unlike the overflow chains above, which end
  // with 0.
  chain.set_next_page(kInvalidPageId);
  // Page 3 is listed twice, the second time with txn 5, which equals the commit and is in range.
  // The last entry has two faults: txn 6 lies past the commit, and page 0 is the root of the
  // default tree.
  const std::vector<std::pair<PageId, std::uint64_t>> entries = {{3, 4}, {3, 5}, {0, 6}};
  store_u32_le(chain.data() + kPendingFreeCountOffset, static_cast<std::uint32_t>(entries.size()));
  for (std::size_t k = 0; k < entries.size(); ++k) {
    // An entry takes 12 bytes, a 4-byte page id followed by an 8-byte transaction id, both
    // little-endian.
    std::uint8_t* e = chain.data() + kPendingFreeEntriesOffset + 12 * k;
    store_u32_le(e, entries[k].first);
    store_u64_le(e + 4, entries[k].second);
  }
  c.file.put(chain);
  c.slot.pending_free_head = 1;
  EXPECT_EQ(c.names(),
            (Names{"duplicate_pending_free_entry", "pending_free_transaction_out_of_bounds",
                   "pending_free_entry_still_reachable"}));
  // Both listings are on the same chain page, so the message names page 1 twice.
  EXPECT_EQ(c.message(0), "pending-free page page:3 is listed by both page:1 and page:1");
  EXPECT_EQ(c.message(1),
            "page:1 pending-free entry 2 was freed at txn:6, outside committed range "
            "txn:1..=txn:5");
  EXPECT_EQ(c.message(2), "pending-free page page:0 is still reachable in the same commit");
}

TEST(IntegrityWalk, UnrecognisedSlotMarkersAreNotWalked) {
  struct Case {
    const char* what;
    std::size_t offset;  // within slot 0
    std::uint16_t value;
    const char* expected;
  };
  // The offsets count from the start of the slot and locate the two markers that are overwritten
  // with unrecognized values.
  const Case cases[] = {
      {"format marker", 222, 0x1234, "commit_slot_unknown_format"},
      {"Merkle scheme", 14, 7, "commit_slot_unknown_merkle_scheme"},
  };
  for (const Case& k : cases) {
    Crafted c;
    c.file.put(test::leaf_page(0, {}));
    // The patch changes the slot after it was sealed, yet the unknown marker must be the only
    // issue: no checksum or tag fault may be added for the same slot.
    c.write_header([&](FileHeader::Bytes& raw) {
      store_u16_le(raw.data() + FileHeader::slot_offset(0) + k.offset, k.value);
    });
    const IntegrityReport report = c.run();
    // Stops the test unless there is exactly one issue, since issues[0] is read next.
    ASSERT_EQ(report.issues.size(), 1u) << k.what;
    EXPECT_EQ(report.issues[0].name(), k.expected);
    EXPECT_EQ(report.pages_checked, 0u);
  }
}

}  // namespace
}  // namespace orvanta::test
