// Crafted corruptions of a database written by real commits: each one is
// reported by the integrity check with the issue kind that names it, and none
// stops the check or crashes it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/endian.h"
#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/overflow_page.h"
#include "txn/integrity_check.h"
#include "txn/page_file_support.h"
#include "txn/pending_free.h"
#include "txn/recomputed_digest.h"

namespace orvanta::test {
namespace {

// Page ids of interest in the fixture's committed state.
struct Layout {
  PageId table_root = 0;          // "t": a branch over several leaves
  std::vector<PageId> leaves;     // the leaves of "t"
  PageId chain_head = 0;          // the overflow chain of "u"/"big"
  PageId catalog_leaf = 0;        // the named-table tree's root leaf
  PageId pending_head = 0;        // the pending-free chain
  // Valid page ids lie below this mark, so the mark itself is the first id out of bounds; several
  // cases use it that way.
  std::uint32_t high_water_mark = 0;
  std::uint64_t txn_id = 0;
};

// A plain struct and not a gtest fixture class, so one test can build a new database for each
// case. The order is build, then damage, then check: the layout is only valid for the state the
// last commit left.
struct Fixture {
  // Returns void because the ASSERT macros need it. A failure in here only returns to the caller,
  // which has to test for it.
  void build() {
    auto w = db.writer();
    ASSERT_TRUE(w->create_table("t").has_value());
    ASSERT_TRUE(w->create_table("u").has_value());
    // 300 rows of about 105 bytes come to some 31 KB, too much for a single leaf, so "t" gets a
    // branch root with several leaves.
    for (int i = 0; i < 300; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "k%04d", i);
      ASSERT_TRUE(w->table_insert("t", bytes(key), bytes(std::string(100, 'v'))).has_value());
    }
    // 20000 bytes need at least three overflow pages, so the chain has a page between its head and
    // its end.
    ASSERT_TRUE(w->table_insert("u", bytes("big"), bytes(std::string(20000, 'b'))).has_value());
    ASSERT_TRUE(w->put_node_id(bytes("12345678")).has_value());
    commit_ok(std::move(w));
    // A second commit is needed to fill the pending-free chain: deleting the first and the last
    // key replaces pages that the first commit wrote.
    w = db.writer();
    ASSERT_TRUE(w->table_delete("t", bytes("k0000")).has_value());
    ASSERT_TRUE(w->table_delete("t", bytes("k0299")).has_value());
    commit_ok(std::move(w));
    find_layout();
  }

  void find_layout() {
    const DatabaseStats stats = db.manager->stats();
    layout.high_water_mark = stats.high_water_mark;
    layout.txn_id = stats.txn_id;
    layout.pending_head = stats.pending_free_head;
    layout.catalog_leaf = stats.named_table_root;
    auto tables = db.manager->table_descriptors();
    ASSERT_TRUE(tables.has_value());
    for (const auto& [name, d] : *tables) {
      if (name == "t") layout.table_root = d.root;
      if (name != "u") continue;
      // Table "u" has a single entry, so cell 0 is the one whose value refers to the overflow
      // chain.
      const Page leaf = read_body(io(), d.root);
      const leaf_node::LeafCell cell = leaf_node::cell_at(leaf, 0);
      layout.chain_head = OverflowRef::decode(cell.value).first_page;
    }
    const Page root = read_body(io(), layout.table_root);
    ASSERT_EQ(root.page_type(), PageType::Branch);
    // The bound is inclusive because a branch with n cells has n + 1 children; index n gives the
    // right child.
    for (std::size_t i = 0; i <= root.cell_count(); ++i) {
      layout.leaves.push_back(branch_node::child_at(root, i));
    }
    // These checks keep the cases meaningful: they damage leaves by index and edit the
    // pending-free chain's head page, so both must exist.
    ASSERT_GE(layout.leaves.size(), 3u);
    ASSERT_NE(layout.pending_head, CommitSlot::kNoPage);
  }

  // Damage goes through the manager's own page I/O, so it lands in the same file that the check
  // reads.
  PageIo& io() { return db.manager->page_io(); }

  IntegrityReport check() {
    auto report = db.manager->check_integrity();
    EXPECT_TRUE(report.has_value()) << report.error().message();
    // If the check itself failed, an empty report is returned after the failure is recorded, so
    // the caller goes on without reading a missing value.
    return report.value_or(IntegrityReport{});
  }

  TestDb db;
  Layout layout;
};

using CorruptionDetection = Fixture;

// Looks for presence only, since one piece of damage can raise issues of several kinds.
bool has(const IntegrityReport& report, IssueKind kind) {
  for (const IntegrityIssue& issue : report.issues) {
    if (issue.kind() == kind) return true;
  }
  return false;
}

std::string named_issues(const IntegrityReport& report) {
  std::string out;
  for (const IntegrityIssue& issue : report.issues) {
    out += std::string(issue.name()) + ": " + issue.message() + "\n";
  }
  return out;
}

// The baseline for the cases below: an issue already present in the undamaged database could make
// a case pass without its damage being noticed.
TEST(CorruptionDetection, FixtureIsSound) {
  Fixture f;
  f.build();
  const IntegrityReport report = f.check();
  EXPECT_TRUE(report.issues.empty()) << named_issues(report);
}

TEST(CorruptionDetection, EachCorruptionIsReportedByItsKind) {
  using K = IssueKind;
  // The damage function edits a freshly built database; the expected kind must be among the
  // issues, not the only one.
  struct Case {
    const char* what;
    std::function<void(CorruptionDetection&)> damage;
    K expected;
  };
  const std::vector<Case> cases = {
      {"flipped byte in a reachable leaf",
       [](CorruptionDetection& f) { flip_byte(f.io(), f.layout.leaves[1]); },
       K::PageTampered},
      {"two leaves swapped",
       [](CorruptionDetection& f) {
         // Both slots are read before either is written, otherwise the second write would put back
         // a copy of the first. The bytes of each page stay intact; only their place in the file
         // is wrong.
         PageIo::PageSlot a{}, b{};
         const PageId x = f.layout.leaves[0], y = f.layout.leaves[1];
         ASSERT_TRUE(f.io().read_page(PageIo::page_offset(x), a).has_value());
         ASSERT_TRUE(f.io().read_page(PageIo::page_offset(y), b).has_value());
         ASSERT_TRUE(f.io().write_page(PageIo::page_offset(x), b).has_value());
         ASSERT_TRUE(f.io().write_page(PageIo::page_offset(y), a).has_value());
       },
       K::PageTampered},
      {"replayed leaf: authentic and self-consistent, but not the committed one",
       [](CorruptionDetection& f) {
         // The digest is recomputed after the value byte changes, so the page agrees with itself.
         // Only comparison with the digest recorded above it in the tree can tell that it is not
         // the committed leaf.
         rewrite_page(f.io(), f.layout.leaves[1], [](Page& leaf) {
           const auto cells = decode_leaf_cells(leaf).value();
           leaf.data()[cells[0].value_offset] ^= 0x01;
           leaf.set_subtree_digest(recompute_leaf_digest(leaf, cells, {}));
         });
       },
       K::PageMerkleMismatch},
      {"leaf sealed under another position",
       [](CorruptionDetection& f) {
         // The edit is empty; only the position given for sealing differs. Unlike the swapped
         // leaves, this page still authenticates, and the mismatch of its page id is what gives it
         // away.
         rewrite_page(f.io(), f.layout.leaves[0], [](Page&) {}, f.layout.leaves[1]);
       },
       K::PageIdMismatch},
      {"page stamped by a future transaction",
       [](CorruptionDetection& f) {
         // No page of a committed state can carry a transaction id above that of the commit slot.
         rewrite_page(f.io(), f.layout.leaves[1],
                      [&](Page& p) { p.set_txn_id(f.layout.txn_id + 5); });
       },
       K::PageTransactionOutOfBounds},
      {"branch child beyond the high-water mark",
       [](CorruptionDetection& f) {
         rewrite_page(f.io(), f.layout.table_root,
                      [&](Page& p) { p.set_right_child(f.layout.high_water_mark + 3); });
       },
       K::ReachablePageOutOfBounds},
      {"leaf keys out of order",
       [](CorruptionDetection& f) {
         // Exchanges two neighbouring 16-bit values and leaves the key bytes where they are. The
         // first is saved because the store that follows overwrites it.
         rewrite_page(f.io(), f.layout.leaves[1], [](Page& p) {
           const std::uint16_t first = load_u16_le(p.data() + 64);
           store_u16_le(p.data() + 64, load_u16_le(p.data() + 66));
           store_u16_le(p.data() + 66, first);
         });
       },
       K::KeyOrderViolation},
      {"leaf free space one byte off",
       [](CorruptionDetection& f) {
         // One byte is the smallest possible error, so the stored figure has to match exactly and
         // not just be plausible.
         rewrite_page(f.io(), f.layout.leaves[1],
                      [](Page& p) { p.set_free_space(p.free_space() + 1); });
       },
       K::MalformedPage},
      {"tree page of another type",
       [](CorruptionDetection& f) {
         // Overflow is a valid page type in itself, but a child in a tree has to be a leaf or a
         // branch.
         rewrite_page(f.io(), f.layout.leaves[1],
                      [](Page& p) { p.set_page_type(PageType::Overflow); });
       },
       K::InvalidPageType},
      {"overflow chain cut short",
       [](CorruptionDetection& f) {
         // The head becomes the last page, so the chain supplies less than half of the 20000 bytes
         // its reference declares.
         rewrite_page(f.io(), f.layout.chain_head, [](Page& p) { p.set_next_page(0); });
       },
       K::OverflowChainLengthMismatch},
      {"overflow page declaring too much data",
       [](CorruptionDetection& f) {
         // 9000 bytes are more than one page can carry, so the declared length is refused for this
         // page alone, before the chain's total matters.
         rewrite_page(f.io(), f.layout.chain_head,
                      [](Page& p) { store_u32_le(p.data() + kOverflowDataLengthOffset, 9000); });
       },
       K::OverflowPageDataLengthOutOfBounds},
      {"overflow payload altered",
       [](CorruptionDetection& f) {
         // Type, link and length all stay valid, so only the digest over the payload can reveal
         // the change.
         rewrite_page(f.io(), f.layout.chain_head,
                      [](Page& p) { p.data()[kOverflowDataOffset + 10] ^= 0x20; });
       },
       K::OverflowDigestMismatch},
      {"overflow chain looping back to its head",
       [](CorruptionDetection& f) {
         // The head is read only to find the second page. Linking that page back gives head,
         // second, head, and the walk ends because the repeated page is recognised.
         Page head = read_body(f.io(), f.layout.chain_head);
         rewrite_page(f.io(), head.next_page(),
                      [&](Page& p) { p.set_next_page(f.layout.chain_head); });
       },
       K::DuplicatePageRef},
      {"wrong entry count in the commit slot",
       [](CorruptionDetection& f) {
         // The final true seals the slot again with its key, so the check gets past the slot's
         // authentication and has to compare the count with the entries it finds.
         rewrite_active_slot(f.io(), [](CommitSlot& s) { s.entry_count += 1; }, true);
       },
       K::EntryCountMismatch},
      {"Merkle root in the commit slot altered and resealed",
       [](CorruptionDetection& f) {
         rewrite_active_slot(f.io(), [](CommitSlot& s) { s.merkle_root[0] ^= 1; }, true);
       },
       K::SlotMerkleRootMismatch},
      {"torn commit slot",
       [](CorruptionDetection& f) {
         // The low bit of the selector picks the active slot. The byte is then changed directly in
         // the file, leaving the stored checksum as it was.
         const std::size_t active = read_header(f.io()).selector & 1;
         std::uint8_t b = 0;
         const std::uint64_t at = FileHeader::slot_offset(active) + 9;
         ASSERT_TRUE(f.io().read_at(at, {&b, 1}).has_value());
         b ^= 0x40;
         ASSERT_TRUE(f.io().write_at(at, {&b, 1}).has_value());
       },
       K::CommitSlotChecksumMismatch},
      {"commit slot altered without its key",
       [](CorruptionDetection& f) {
         // With false the slot keeps its old MAC, while the expected kind shows that the checksum
         // is not what fails.
         rewrite_active_slot(f.io(), [](CommitSlot& s) { s.tree_depth += 1; }, false);
       },
       K::CommitSlotMacMismatch},
      {"legacy commit slot on a file that requires authenticated slots",
       [](CorruptionDetection& f) {
         rewrite_active_slot(
             f.io(),
             [](CommitSlot& s) {
               // The MAC is cleared along with the format, so the slot looks like one that never
               // had any; it is refused for its format.
               s.format = SlotFormat::Legacy;
               s.slot_mac = {};
             },
             false);
       },
       K::CommitSlotDowngrade},
      {"table descriptor with depth 0",
       [](CorruptionDetection& f) {
         // The cells are decoded once before the edits. Their offsets stay valid because each
         // store overwrites two bytes in place and moves nothing.
         rewrite_page(f.io(), f.layout.catalog_leaf, [](Page& p) {
           const std::vector<LeafCellRef> cells = decode_leaf_cells(p).value();
           for (const LeafCellRef& c : cells) {
             store_u16_le(p.data() + c.value_offset + 12, 0);
           }
         });
       },
       K::InvalidTableDescriptor},
      {"directory entry with a wrong entry count",
       [](CorruptionDetection& f) {
         rewrite_active_slot(
             f.io(),
             [](CommitSlot& s) {
               // An empty directory would make the index below invalid. The ASSERT leaves only
               // this lambda, but it still marks the test as failed.
               ASSERT_FALSE(s.directory.empty());
               s.directory[0].entry_count += 1;
             },
             true);
       },
       K::NamedTableEntryCountMismatch},
      {"pending-free entry freed by transaction 0",
       [](CorruptionDetection& f) {
         // An entry begins with a 4-byte page id, followed by the id of the transaction that freed
         // the page, hence the offset of 4.
         rewrite_page(f.io(), f.layout.pending_head,
                      [](Page& p) { store_u64_le(p.data() + kPendingFreeEntriesOffset + 4, 0); });
       },
       K::PendingFreeTransactionOutOfBounds},
      {"pending-free entry naming a page beyond the high-water mark",
       [](CorruptionDetection& f) {
         rewrite_page(f.io(), f.layout.pending_head, [&](Page& p) {
           // With a mark of 50, for example, the valid ids are 0 to 49, so the mark itself is the
           // smallest id that has to be refused.
           store_u32_le(p.data() + kPendingFreeEntriesOffset, f.layout.high_water_mark);
         });
       },
       K::PendingFreeEntryOutOfBounds},
      {"pending-free entry for a page still in use",
       [](CorruptionDetection& f) {
         rewrite_page(f.io(), f.layout.pending_head, [&](Page& p) {
           // A page listed here is due for reuse, so listing a leaf that the tree still reaches
           // would let a later commit overwrite live data.
           store_u32_le(p.data() + kPendingFreeEntriesOffset, f.layout.leaves[0]);
         });
       },
       K::PendingFreeEntryStillReachable},
      {"pending-free chain linked into a tree",
       [](CorruptionDetection& f) {
         // The table root is already reached from its own tree. Reporting it as a duplicate
         // requires the tree walk and the chain walk to share their record of visited pages.
         rewrite_page(f.io(), f.layout.pending_head,
                      [&](Page& p) { p.set_next_page(f.layout.table_root); });
       },
       K::DuplicatePageRef},
      {"pending-free chain page with too many entries",
       [](CorruptionDetection& f) {
         // The count is over what one page may hold; reading that many entries would run past the
         // valid ones.
         rewrite_page(f.io(), f.layout.pending_head,
                      [](Page& p) { store_u32_le(p.data() + kPendingFreeCountOffset, 675); });
       },
       K::PendingFreeEntryCountOutOfBounds},
      {"pending-free chain page of another type",
       [](CorruptionDetection& f) {
         rewrite_page(f.io(), f.layout.pending_head,
                      [](Page& p) { p.set_page_type(PageType::Leaf); });
       },
       K::InvalidPageType},
      {"pending-free chain page past the high-water mark",
       [](CorruptionDetection& f) {
         // The head lies in the commit slot and not in a page, so the slot is edited and sealed
         // again. The mark itself is the first id out of bounds.
         rewrite_active_slot(
             f.io(), [&](CommitSlot& s) { s.pending_free_head = f.layout.high_water_mark; }, true);
       },
       K::PendingFreePageOutOfBounds},
      {"total_pages differs from the high-water mark",
       [](CorruptionDetection& f) {
         // The two figures are equal in a sound slot, so a difference of one is enough.
         rewrite_active_slot(f.io(), [](CommitSlot& s) { s.total_pages += 1; }, true);
       },
       K::PageCountMetadataMismatch},
      {"page slot beyond the end of the file",
       [](CorruptionDetection& f) {
         rewrite_active_slot(
             f.io(),
             [](CommitSlot& s) {
               // All three fields change together: root 99999 is below the mark of 100000 and the
               // two totals agree, so the bounds checks pass and the read itself has to fail.
               s.high_water_mark = 100000;
               s.total_pages = 100000;
               s.root = 99999;
             },
             true);
       },
       K::PageReadFailed},
  };
  // Each case gets a new database, so damage from one cannot account for an issue reported in
  // another.
  for (const Case& c : cases) {
    Fixture f;
    f.build();
    // A failed ASSERT inside build does not end this test, and a layout that was only partly
    // filled in would send the damage to the wrong pages.
    if (::testing::Test::HasFatalFailure()) return;
    c.damage(f);
    const IntegrityReport report = f.check();
    EXPECT_TRUE(has(report, c.expected))
        << c.what << ": expected " << issue_kind_name(c.expected) << ", got\n"
        << named_issues(report);
  }
}

}  // namespace
}  // namespace orvanta::test
