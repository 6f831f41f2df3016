// Compaction: the copy holds the same trees and entries in no more pages,
// densely numbered, with fresh digests and no pending-free list; it passes
// the integrity check; live directory entries are folded into descriptors and
// seven entries give legacy slots; an unsound source leaves the destination
// untouched; compaction and write transactions exclude each other.
#include <gtest/gtest.h>

#include "txn/compaction.h"
#include "txn/copy_test_support.h"
#include "txn/integrity_check.h"
#include "txn/page_file_support.h"

namespace orvanta::test {
namespace {

// Runs against a source with splits, overflow chains, deletes and a dropped table, so the page
// count has something to shrink by. The statistics are taken before the copy and each expectation
// after it is measured against them.
TEST(Compaction, CopyHoldsTheSameEntriesInFewerPagesAndPassesTheCheck) {
  TestDb db;
  build_history(db);
  const DatabaseStats before = db.manager->stats();
  // Without a pending-free chain in the source, the later check that the copy has none would prove
  // nothing.
  ASSERT_NE(before.pending_free_head, CommitSlot::kNoPage);
  auto copy = std::make_shared<MemoryIo>();
  // The destination wraps the shared buffer, so the test can still inspect the bytes and open them
  // as a database once the copy is done.
  SharedMemoryIo destination(copy);
  auto done = compact_database(*db.manager, destination);
  ASSERT_TRUE(done.has_value()) << done.error().message();

  auto compacted = open_copy(copy);
  ASSERT_NE(compacted, nullptr);
  const DatabaseStats after = compacted->stats();
  EXPECT_EQ(after.txn_id, before.txn_id);
  EXPECT_EQ(after.root, 0u);
  EXPECT_EQ(after.pending_free_head, CommitSlot::kNoPage);
  EXPECT_EQ(after.total_pages, after.high_water_mark);
  EXPECT_LT(after.total_pages, before.total_pages);
  EXPECT_EQ(after.merkle_scheme, MerkleScheme::Maintained);
  EXPECT_EQ(after.key_check, before.key_check);
  // page_offset of the page count is the offset just past the last page, so equality means nothing
  // trails the final page.
  EXPECT_EQ(copy->file_size().value(), PageIo::page_offset(after.total_pages));
  EXPECT_EQ(dump(*compacted), dump(*db.manager));
  EXPECT_EQ(issues_of(*compacted), "");

  // The copy is a database of its own: it takes commits and stays sound.
  auto w = compacted->begin_write();
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->table_insert("t", bytes("new"), bytes("row")).has_value());
  commit_ok(std::move(*w));
  EXPECT_EQ(issues_of(*compacted), "");
  EXPECT_EQ(issues_of(*db.manager), "");  // the source is untouched
}

TEST(Compaction, EmptyDatabaseBecomesOnePage) {
  TestDb db;
  auto copy = std::make_shared<MemoryIo>();
  SharedMemoryIo destination(copy);
  ASSERT_TRUE(compact_database(*db.manager, destination).has_value());
  // The exact size, 8720 bytes, is what a file with a single page takes; one more page or any
  // trailing byte would break the equality.
  EXPECT_EQ(copy->file_size().value(), 512u + 8208u);
  const FileHeader header = read_header(*copy);
  EXPECT_EQ(header.selector, 0);
  // With both slots equal, either one describes the finished copy, whichever the selector names.
  EXPECT_EQ(header.slots[0], header.slots[1]);
  EXPECT_EQ(header.slots[0].total_pages, 1u);
  EXPECT_EQ(header.slots[0].high_water_mark, 1u);
  EXPECT_EQ(header.slots[0].format, SlotFormat::Authenticated);
  EXPECT_EQ(header.flags, read_header(*db.bytes).flags);
  // The file id and flags are carried over from the source header, not generated anew for the
  // copy.
  EXPECT_EQ(header.file_id, read_header(*db.bytes).file_id);
  auto compacted = open_copy(copy);
  ASSERT_NE(compacted, nullptr);
  EXPECT_EQ(issues_of(*compacted), "");
}

TEST(Compaction, PagesAreNumberedInWalkOrder) {
  TestDb db;
  auto w = db.writer();
  ASSERT_TRUE(w->create_table("t").has_value());
  // A 9000-byte value is more than one overflow page holds, so it needs a chain of exactly two
  // pages.
  ASSERT_TRUE(w->table_insert("t", bytes("v"), bytes(std::string(9000, 'z'))).has_value());
  commit_ok(std::move(w));
  auto copy = std::make_shared<MemoryIo>();
  SharedMemoryIo destination(copy);
  ASSERT_TRUE(compact_database(*db.manager, destination).has_value());
  // Default root 0, the named-table tree's leaf 1, the table's leaf 2 and its
  // two-page chain 3 and 4.
  const CommitSlot slot = read_header(*copy).slots[0];
  EXPECT_EQ(slot.root, 0u);
  EXPECT_EQ(slot.named_table_root, 1u);
  EXPECT_EQ(slot.total_pages, 5u);
  const Page leaf = read_body(*copy, 2);
  EXPECT_EQ(leaf.page_type(), PageType::Leaf);
  // The cell must hold the chain's number in the copy: after pages 0, 1 and 2 the chain head is 3,
  // whatever number it had in the source.
  EXPECT_EQ(OverflowRef::decode(leaf_node::cell_at(leaf, 0).value).first_page, 3u);
  EXPECT_EQ(read_body(*copy, 3).next_page(), 4u);
  // A next page of 0 ends the chain. It does not refer to page 0, which is the default root.
  EXPECT_EQ(read_body(*copy, 4).next_page(), 0u);
}

TEST(Compaction, LiveDirectoryEntryIsFoldedIntoItsDescriptor) {
  // Sync mode Off is required: it is what lets the second commit leave the descriptor behind the
  // directory entry.
  TestDb db(SyncMode::Off);
  const NamedTableEntry live = build_live_directory_entry(db);
  // A failed ASSERT in the helper only leaves the helper's own lambda, so the test has to stop
  // itself before it uses an unset entry.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  auto copy = std::make_shared<MemoryIo>();
  SharedMemoryIo destination(copy);
  ASSERT_TRUE(compact_database(*db.manager, destination).has_value());
  auto compacted = open_copy(copy);
  ASSERT_NE(compacted, nullptr);
  const DatabaseStats after = compacted->stats();
  EXPECT_EQ(after.format, SlotFormat::Authenticated);
  ASSERT_EQ(after.directory.size(), 2u);
  // In the source this count was kStaleMark | 2. The copy holds a plain 2 with zero root and
  // depth, because its descriptor names the current tree again.
  EXPECT_EQ(after.directory[0], (NamedTableEntry{2u, live.name_hash, 0, 0}));
  EXPECT_EQ(after.directory[1], (NamedTableEntry{1u, named_table_hash("u"), 0, 0}));
  auto tables = compacted->table_descriptors();
  ASSERT_TRUE(tables.has_value());
  ASSERT_EQ(tables->size(), 2u);
  ASSERT_EQ(tables->front().first, "t");
  const TableDescriptor t = tables->front().second;
  // The source descriptor still said 1 here; 2 shows that the count came from the directory entry.
  EXPECT_EQ(t.entry_count, 2u);
  EXPECT_EQ(t.depth, 1u);
  EXPECT_LT(t.root, after.total_pages);
  // Default root, the named-table leaf and one leaf per table: the tree the
  // stale descriptor named is not copied.
  EXPECT_EQ(after.total_pages, 4u);
  EXPECT_NE(after.merkle_root, MerkleHash{});  // digests are recomputed
  EXPECT_EQ(dump(*compacted), dump(*db.manager));
  EXPECT_EQ(issues_of(*compacted), "");
}

TEST(Compaction, SevenDirectoryEntriesGiveLegacySlots) {
  TestDb db;
  auto w = db.writer();
  // Each table gets one entry under the same key but with its own name as the value, so rows mixed
  // up between tables would show when the dumps are compared.
  for (int i = 0; i < 7; ++i) {
    const std::string name = "t" + std::to_string(i);
    ASSERT_TRUE(w->create_table(name).has_value());
    ASSERT_TRUE(w->table_insert(name, bytes("k"), bytes(name)).has_value());
  }
  commit_ok(std::move(w));
  make_legacy_file(db);
  auto copy = std::make_shared<MemoryIo>();
  SharedMemoryIo destination(copy);
  ASSERT_TRUE(compact_database(*db.manager, destination).has_value());
  const FileHeader header = read_header(*copy);
  EXPECT_EQ(header.slots[0], header.slots[1]);
  EXPECT_EQ(header.slots[0].format, SlotFormat::Legacy);
  ASSERT_EQ(header.slots[0].directory.size(), 7u);
  // A zero root and depth mean that the entry overrides nothing and the descriptor in the
  // named-table tree is the one to follow.
  for (const NamedTableEntry& e : header.slots[0].directory) {
    EXPECT_EQ(e.root, 0u);
    EXPECT_EQ(e.depth, 0u);
    EXPECT_EQ(e.entry_count, 1u);
  }
  auto compacted = open_copy(copy);
  ASSERT_NE(compacted, nullptr);
  EXPECT_EQ(dump(*compacted), dump(*db.manager));
  EXPECT_EQ(issues_of(*compacted), "");
}

TEST(Compaction, UnsoundSourceFailsBeforeTheDestinationIsWritten) {
  TestDb db;
  build_history(db);
  auto tables = db.manager->table_descriptors();
  ASSERT_TRUE(tables.has_value());
  // The byte is flipped in the underlying buffer, below the manager, in the root page of the first
  // listed table. Compaction meets it while reading the source.
  flip_byte(*db.bytes, tables->front().second.root);
  auto copy = std::make_shared<MemoryIo>();
  SharedMemoryIo destination(copy);
  auto done = compact_database(*db.manager, destination);
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().is<StorageError::PageTampered>()) << done.error().debug();
  // The buffer began empty, so a size of 0 shows that not even the length was set before the
  // failure.
  EXPECT_EQ(copy->file_size().value(), 0u);
  // The transaction returned here is a temporary that ends with the statement; beginning it is
  // enough to show that the failed run gave up its hold on writing.
  EXPECT_TRUE(db.manager->begin_write().has_value()) << "the writer flag stayed set";
}

// The helper probes from inside set_len, so the exclusion is tested in the middle of a copy and
// not only before and after it.
TEST(Compaction, ExcludesWriteTransactions) { expect_excludes_writers(&compact_database); }

// One run starts with the token already tripped, the other trips it from set_len, so both the
// reading and the writing phase have to notice it.
TEST(Compaction, StopsOnItsToken) { expect_stops_on_its_token(&compact_database); }

}  // namespace
}  // namespace orvanta::test
