// The verified walks that compaction and backup run before copying: page
// order, sharing between walks, and every corruption that must stop them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "txn/page_file_support.h"
#include "txn/table_descriptor.h"
#include "txn/verified_tree_walk.h"

namespace orvanta {
namespace {

using test::Cell;
using test::PageFile;

// One overflow page holds 8092 bytes here, so these 9000 bytes need two pages: 8092 bytes in page
// 3 and the remaining 908 in page 4.
const std::string kBig(9000, 'q');

// Root branch 0 -> leaves 1 (left, with a two-page overflow value) and 2.
class VerifiedWalkTest : public ::testing::Test {
 protected:
  // Writes pages 0 to 4 as a valid tree, replacing whatever those slots held, so it can also be
  // called within a test to undo earlier damage. Keys below "m" lie in leaf 1, and the others in
  // the right child, leaf 2.
  void SetUp() override {
    file.put(test::branch_page(0, {{1, "m"}}, 2));
    put_left_leaf({{"a", "1"}, {"c", test::overflow_ref(3, 9000), ValueType::Overflow}});
    file.put(test::leaf_page(2, {{"m", "2"}, {"z", "3"}}));
    put_chain(test::payload_digest(kBig));
  }
  void put_left_leaf(const std::vector<Cell>& cells) { file.put(test::leaf_page(1, cells)); }
  // The payload digest is set on the head page alone and covers the whole value, not the head's
  // share of it. Taking it as a parameter lets a test store a wrong or zero digest over intact
  // data. Next page 0 on page 4 ends the chain.
  void put_chain(const MerkleHash& head_digest) {
    Page head = test::overflow_page(3, std::string_view(kBig).substr(0, 8092), 4);
    head.set_subtree_digest(head_digest);
    file.put(head);
    file.put(test::overflow_page(4, std::string_view(kBig).substr(8092), 0));
  }
  // The bound is the first page id outside the file: 5 accepts pages 0 to 4. A test that adds page
  // 5 has to pass 6.
  VerifiedSource source(std::uint32_t bound = 5) { return {file.io(), file.cipher(), bound}; }

  // Returns the visited pages in order. Each visited page also joins the local copy of `taken`, so
  // a page reached twice in one walk looks taken as well; the corruption tests below still expect
  // an error for that, unlike for pages taken before the walk began.
  Result<std::vector<PageId>, StorageError> walk(PageIdSet taken = {}, PageId root = 0) {
    std::vector<PageId> order;
    auto done = verified_tree_walk(
        source(), root, [&](PageId p) { return taken.count(p) != 0; },
        [&](PageId p) -> Result<void, StorageError> {
          order.push_back(p);
          taken.insert(p);
          return {};
        });
    if (!done) return std::unexpected(done.error());
    return order;
  }
  // Chain errors share one kind, so their detail text is returned to tell the individual checks
  // apart; other errors are compared by their debug form.
  std::string failure(PageIdSet taken = {}) {
    auto r = walk(std::move(taken));
    if (r) return "ok";
    if (const auto* chain = r.error().get_if<StorageError::CorruptOverflowChain>()) {
      return "chain: " + chain->detail;
    }
    return r.error().debug();
  }

  PageFile file;
};

TEST_F(VerifiedWalkTest, VisitsPreOrderFromTheRightWithChainsAfterTheirLeaf) {
  auto order = walk();
  ASSERT_TRUE(order.has_value()) << order.error().debug();
  EXPECT_EQ(*order, (std::vector<PageId>{0, 2, 1, 3, 4}));
}

TEST_F(VerifiedWalkTest, PagesTakenByAnEarlierWalkAreSharedSilently) {
  auto whole = walk({1});
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, (std::vector<PageId>{0, 2}));  // leaf 1 and its chain skipped
  auto chain_taken = walk({3, 4});
  ASSERT_TRUE(chain_taken.has_value());
  EXPECT_EQ(*chain_taken, (std::vector<PageId>{0, 2, 1}));  // chain checked, not visited
  // A taken root ends the walk at once, as a success with nothing visited rather than an error.
  auto root_taken = walk({0});
  ASSERT_TRUE(root_taken.has_value());
  EXPECT_TRUE(root_taken->empty());
}

TEST_F(VerifiedWalkTest, PageReadFailures) {
  // Leaf 2 is the first page read after the root, so damage to its slot is met before anything in
  // leaf 1 or its chain. Each step below overwrites the same slot.
  file.flip(2);
  EXPECT_EQ(failure(), "PageTampered(PageId(2))");
  file.put(test::leaf_page(2, {{"m", "2"}}), 2);
  Page bad_sum = test::leaf_page(2, {{"m", "2"}});
  file.put_raw(bad_sum);  // checksum left at 0
  EXPECT_EQ(failure(), "ChecksumMismatch(PageId(2))");
  file.put(test::leaf_page(7, {{"m", "2"}}), 2);  // page 7's body in slot 2
  EXPECT_EQ(failure(), "DatabaseCorrupted");
  Page pending = Page::create(2, PageType::PendingFree, 1);
  file.put(pending);
  EXPECT_EQ(failure(), "InvalidPageType(PageId(2), 4)");
  // This root no longer leads to page 2, so the PendingFree page left there cannot be what fails.
  // Child 5 equals the bound, the lowest id that is refused.
  file.put(test::branch_page(0, {{1, "m"}}, 5));
  EXPECT_EQ(failure(), "PageOutOfBounds(PageId(5))");
}

TEST_F(VerifiedWalkTest, StructuralCorruptionsAreDatabaseCorrupted) {
  struct Case {
    const char* what;
    Page root;
  };
  Page same_slot = test::branch_page(0, {{1, "a"}, {2, "m"}}, 2);
  // Slots are two bytes each, so this copies the first slot over the second and both name the cell
  // for child 1. The edit comes before file.put, which fills in the checksum, so the page reads
  // correctly and its structure is what gets rejected.
  store_u16_le(same_slot.data() + kSlotArrayOffset + 2, load_u16_le(same_slot.data() + 64));
  // An invalid right child counts as corruption, not as an out-of-bounds id like child 5 in the
  // test above. In the other cases a page or a cell is reached twice.
  const std::vector<Case> cases = {
      {"right child invalid", test::branch_page(0, {{1, "m"}}, kInvalidPageId)},
      {"page shared by two branches", test::branch_page(0, {{1, "m"}}, 1)},
      {"root is its own child", test::branch_page(0, {{0, "m"}}, 2)},
      {"two slots point at one cell", same_slot},
  };
  for (const Case& c : cases) {
    file.put(c.root);
    EXPECT_EQ(failure(), "DatabaseCorrupted") << c.what;
  }
}

// Page 0 is an ordinary child in a branch, although a next page of 0 ends an overflow chain.
// Branch 5 has no cells, so its right child is its sole child and the usual tree follows it in the
// order.
TEST_F(VerifiedWalkTest, RightChildZeroIsPageZero) {
  file.put(test::branch_page(5, {}, 0));
  // Stays empty, because the visitor here does not add to it as walk() does; the taken check
  // therefore answers no throughout.
  PageIdSet none;
  std::vector<PageId> order;
  auto done = verified_tree_walk(
      source(6), 5, [&](PageId p) { return none.count(p) != 0; },
      [&](PageId p) -> Result<void, StorageError> {
        order.push_back(p);
        return {};
      });
  ASSERT_TRUE(done.has_value()) << done.error().debug();
  EXPECT_EQ(order, (std::vector<PageId>{5, 0, 2, 1, 3, 4}));
}

TEST_F(VerifiedWalkTest, LeafDecodingRejectsBadTypeAndAcceptsTouchingCells) {
  Page leaf = test::leaf_page(2, {{"m", "2"}, {"z", "3"}});
  // The two appended cells lie back to back: their ranges touch.
  auto cells = decode_leaf_cells(leaf);
  ASSERT_TRUE(cells.has_value());
  EXPECT_EQ(cells->size(), 2u);
  // Cells are placed downwards, so the second lies just below the first. It takes 9 bytes, 7
  // besides the key and value plus 1 for each of them, and ends exactly where the first begins;
  // touching must not be taken for overlapping.
  EXPECT_EQ(cells->at(0).offset, cells->at(1).offset + 7 + 1 + 1);
  leaf.data()[cells->at(0).value_offset - 1] = 3;  // ValueType byte 3
  file.put(leaf);
  EXPECT_EQ(failure(), "DatabaseCorrupted");
}

TEST_F(VerifiedWalkTest, SlotArrayBounds) {
  Page leaf = test::leaf_page(2, {{"m", "2"}});
  Page overlapping = leaf;
  // With one cell the slot array covers bytes 64 and 65, so the cell area may start at 66 at the
  // earliest.
  overlapping.set_cell_area_start(64);  // below 64 + 2 * cell_count
  EXPECT_FALSE(decode_slots(overlapping).has_value());
  Page outside = leaf;
  store_u16_le(outside.data() + kSlotArrayOffset, 8160);
  EXPECT_FALSE(decode_slots(outside).has_value());
  // The undamaged leaf decodes, which ties the two failures above to their single edits.
  EXPECT_TRUE(decode_slots(leaf).has_value());
}

TEST_F(VerifiedWalkTest, OverflowChainFailures) {
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"chain ends early",
       [&] { file.put(test::overflow_page(3, std::string_view(kBig).substr(0, 8092), 0)); },
       "chain: overflow chain beginning at page:3 stores 8092 bytes, "
       "expected 9000"},
      {"cycle",
       [&] { file.put(test::overflow_page(4, std::string_view(kBig).substr(8092), 3)); },
       "chain: overflow chain beginning at page:3 contains a cycle"},
      {"wrong stored digest",
       [&] {
         // Flips one bit of the stored digest while the payload stays intact, so the length and
         // links of the chain are right and the digest comparison is what fails.
         MerkleHash d = test::payload_digest(kBig);
         d[5] ^= 0x10;
         put_chain(d);
       },
       "chain: overflow head page:3 payload digest does not match its "
       "contents"},
      {"reference of 7 bytes",
       [&] { put_left_leaf({{"c", "1234567", ValueType::Overflow}}); },
       "chain: overflow reference on page page:1 has 7 bytes instead "
       "of 8"},
      {"first page 0",
       [&] { put_left_leaf({{"c", test::overflow_ref(0, 5), ValueType::Overflow}}); },
       "chain: overflow reference has an invalid first page or "
       "length"},
      {"length above 1 GiB",
       [&] { put_left_leaf({{"c", test::overflow_ref(3, 0x40000001), ValueType::Overflow}}); },
       "chain: overflow reference has an invalid first page or "
       "length"},
      {"length of exactly 1 GiB passes the reference check",
       [&] { put_left_leaf({{"c", test::overflow_ref(3, 0x40000000), ValueType::Overflow}}); },
       "chain: overflow chain beginning at page:3 stores 9000 bytes, "
       "expected 1073741824"},
      {"first page at the high-water mark",
       [&] { put_left_leaf({{"c", test::overflow_ref(5, 10), ValueType::Overflow}}); },
       "PageOutOfBounds(PageId(5))"},
      {"two cells share one chain",
       [&] {
         // The first cell's chain is valid and claims pages 3 and 4; the second cell then meets
         // page 3 again within the same walk.
         put_left_leaf({{"c", test::overflow_ref(3, 9000), ValueType::Overflow},
                        {"d", test::overflow_ref(3, 9000), ValueType::Overflow}});
       },
       "chain: overflow page page:3 is referenced more than once"},
      {"data length above a page",
       [&] {
         Page p = test::overflow_page(4, "", 0);
         // Written straight into the field, one above the 8092 bytes a page can hold, while the
         // page itself carries no data.
         store_u32_le(p.data() + kOverflowDataLengthOffset, 8093);
         file.put(p);
       },
       "chain: overflow page page:4 declares 8093 bytes"},
      {"chain page of another type",
       [&] { file.put(test::leaf_page(4, {})); }, "InvalidPageType(PageId(4), 2)"},
  };
  for (const Case& c : cases) {
    // Restores pages 0 to 4 first; otherwise damage left by an earlier case could fail before the
    // damage under test.
    SetUp();
    c.damage();
    EXPECT_EQ(failure(), c.expected) << c.what;
  }
}

TEST_F(VerifiedWalkTest, EmptyOverflowValueTakesExactlyOnePage) {
  put_left_leaf({{"c", test::overflow_ref(3, 0), ValueType::Overflow}});
  file.put(test::overflow_page(3, "", 0));
  EXPECT_EQ(failure(), "ok");
  // Both pages hold 0 bytes, so the total still matches the reference. The extra page alone must
  // be refused, which means the page count is checked as well as the byte count.
  file.put(test::overflow_page(3, "", 4));
  file.put(test::overflow_page(4, "", 0));
  EXPECT_EQ(failure(),
            "chain: overflow chain beginning at page:3 has too many "
            "pages");
}

TEST_F(VerifiedWalkTest, ZeroStoredPayloadDigestIsAccepted) {
  put_chain(MerkleHash{});
  // This leaf is handed straight to the check and not written to the file; the chain pages it
  // refers to are read from there. The zero digest in the head is not held against the contents,
  // and the result is the digest computed from them.
  const Page leaf = test::leaf_page(1, {{"c", test::overflow_ref(3, 9000), ValueType::Overflow}});
  auto cells = decode_leaf_cells(leaf);
  ASSERT_TRUE(cells.has_value());
  auto digest = verify_overflow_chain(source(), 1, leaf, cells->at(0), nullptr);
  ASSERT_TRUE(digest.has_value()) << digest.error().debug();
  EXPECT_EQ(*digest, test::payload_digest(kBig));
}

class NamedTableWalkTest : public ::testing::Test {
 protected:
  // Encodes to 20 bytes, the exact size the malformed cases below cut by one or exceed by one.
  // Just the root varies between tables.
  static std::string descriptor(PageId root) {
    const auto raw = TableDescriptor{root, 4, 1, 0}.encode();
    return std::string(raw.begin(), raw.end());
  }
  VerifiedSource source() { return {file.io(), file.cipher(), 10}; }
  PageFile file;
};

TEST_F(NamedTableWalkTest, CollectsRootsFromTheRightAndLeavesIntoTheSet) {
  file.put(test::branch_page(0, {{1, "k"}}, 2));
  // The tombstone for "b" yields no root, and its empty value is not treated as a malformed
  // descriptor.
  file.put(test::leaf_page(1, {{"a", descriptor(5)}, {"b", "", ValueType::Tombstone}}));
  file.put(test::leaf_page(2, {{"k", descriptor(6)}, {"x", descriptor(7)}}));
  PageIdSet shared;
  auto roots = collect_named_table_roots(source(), 0, shared);
  ASSERT_TRUE(roots.has_value()) << roots.error().debug();
  ASSERT_EQ(roots->size(), 3u);
  EXPECT_EQ(roots->at(0).second, 6u);
  EXPECT_EQ(roots->at(1).second, 7u);
  EXPECT_EQ(roots->at(2).second, 5u);
  // The set receives the pages of the tree that lists the tables, not the table roots 5, 6 and 7.
  // Those pages were never written, so collecting does not need to read them.
  EXPECT_EQ(shared, (PageIdSet{0, 1, 2}));
  PageIdSet leaves;
  ASSERT_TRUE(collect_named_table_leaves(source(), 0, leaves).has_value());
  EXPECT_EQ(leaves, (PageIdSet{1, 2}));
  // Here a page already in the set is corruption, whereas verified_tree_walk skips taken pages
  // silently.
  PageIdSet taken{2};
  auto again = collect_named_table_roots(source(), 0, taken);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is<StorageError::DatabaseCorrupted>());
}

TEST_F(NamedTableWalkTest, HashCollisionNamesTheLaterKeyAsRequested) {
  // "t108516" and "t74820" share the name hash 0x2e562534.
  file.put(test::leaf_page(0, {{"t108516", descriptor(5)}, {"t74820", descriptor(6)}}));
  PageIdSet shared;
  auto roots = collect_named_table_roots(source(), 0, shared);
  ASSERT_FALSE(roots.has_value());
  const auto* collision = roots.error().get_if<StorageError::NamedTableHashCollision>();
  ASSERT_NE(collision, nullptr);
  EXPECT_EQ(collision->requested, "t74820");
  EXPECT_EQ(collision->existing, "t108516");
  EXPECT_EQ(collision->hash, 0x2e562534u);
}

TEST_F(NamedTableWalkTest, MalformedDescriptorsAreDatabaseCorrupted) {
  // The third value is refused for being an overflow reference, even though the length it states,
  // 20, is right. The last has the right size but an invalid root.
  const std::vector<Cell> bad = {
      {"t", descriptor(5).substr(0, 19)},
      {"t", descriptor(5) + "x"},
      {"t", test::overflow_ref(3, 20), ValueType::Overflow},
      {"t", descriptor(kInvalidPageId)},
  };
  for (const Cell& cell : bad) {
    file.put(test::leaf_page(0, {cell}));
    // Needs to be new for each case: page 0 left in it by an earlier pass would itself give
    // DatabaseCorrupted and hide whether the descriptor was rejected.
    PageIdSet shared;
    auto roots = collect_named_table_roots(source(), 0, shared);
    ASSERT_FALSE(roots.has_value());
    EXPECT_TRUE(roots.error().is<StorageError::DatabaseCorrupted>());
  }
}

}  // namespace
}  // namespace orvanta
