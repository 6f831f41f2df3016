// Backup: taken while readers run, the copy opens with the same keys, shows
// the committed state and passes the check; page slots are copied byte for
// byte; an unsound pending-free chain stops it before anything is written;
// backup and write transactions exclude each other.
#include <gtest/gtest.h>

#include "common/endian.h"
#include "txn/backup.h"
#include "txn/copy_test_support.h"
#include "txn/integrity_check.h"
#include "txn/page_file_support.h"
#include "txn/pending_free.h"

namespace orvanta::test {
namespace {

// Drives backup_database from a TestDb into an in-memory file and judges the result at two levels:
// raw page slots, compared through read_slot, and logical contents, compared after open_copy has
// opened the copy. Tests keep their own shared pointer to the MemoryIo behind the destination, so
// the bytes can still be inspected after the call. Slots are compared with the source's current
// bytes, so nothing may be committed to the source between the backup and the comparison.
// Exclusion of writers and cancellation are checked by shared helpers that take the backup
// function as an argument.
PageIo::PageSlot read_slot(PageIo& io, PageId id) {
  PageIo::PageSlot slot{};
  EXPECT_TRUE(io.read_page(PageIo::page_offset(id), slot).has_value());
  return slot;
}

TEST(Backup, TakenBesideReadersItOpensWithTheSameKeysAndPassesTheCheck) {
  TestDb db;
  build_history(db);
  const Contents expected = dump(*db.manager);
  const auto reader = db.manager->begin_read();  // a reader stays open throughout
  auto copy = std::make_shared<MemoryIo>();
  SharedMemoryIo destination(copy);
  auto done = backup_database(*db.manager, destination);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  // The reader opened before the backup must still answer after it.
  ASSERT_TRUE(reader->table_get("t", bytes(row_key(1))).value().has_value());

  const DatabaseStats source = db.manager->stats();
  const FileHeader header = read_header(*copy);
  EXPECT_EQ(header.selector, 0);
  // Both slots of the copy hold the same state, so whichever one is selected leads to the same
  // trees.
  EXPECT_EQ(header.slots[0], header.slots[1]);
  CommitSlot resealed = source;
  // Sealing the source's state with the test key gives the slot the copy should hold, so one
  // comparison of encodings covers all encoded fields.
  resealed.seal(kMacKey);
  EXPECT_EQ(header.slots[0].encode(), resealed.encode());

  // Every page the copy holds is the source's slot, byte for byte; a page
  // the copy does not hold reads as zeros.
  const std::uint64_t pages = (copy->file_size().value() - 512) / 8208;
  std::size_t copied = 0;
  // A copy of 25136 bytes gives (25136 - 512) / 8208 = 3, so ids 0, 1 and 2 are visited.
  for (PageId id = 0; id < pages; ++id) {
    const PageIo::PageSlot mine = read_slot(*copy, id);
    if (mine == PageIo::PageSlot{}) continue;
    EXPECT_EQ(mine, read_slot(*db.bytes, id)) << "page " << id;
    ++copied;
  }
  // Without this bound the loop could skip every slot as zeros and pass having compared nothing.
  EXPECT_GT(copied, 3u);

  auto restored = open_copy(copy);
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(restored->stats().txn_id, source.txn_id);
  EXPECT_EQ(dump(*restored), expected);
  EXPECT_EQ(issues_of(*restored), "");
}

TEST(Backup, TreesOfADescriptorAndOfALiveDirectoryEntryAreBothCopied) {
  TestDb db(SyncMode::Off);
  const NamedTableEntry live = build_live_directory_entry(db);
  // A fatal assertion inside the helper only returns from the helper, so the test has to stop here
  // itself before it uses `live`.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const PageId described = db.manager->table_descriptors()->front().second.root;
  auto copy = std::make_shared<MemoryIo>();
  SharedMemoryIo destination(copy);
  ASSERT_TRUE(backup_database(*db.manager, destination).has_value());
  // One root is reached through a table descriptor, the other through a directory entry; a backup
  // that followed just one route would leave the other page as zeros.
  for (PageId id : {described, live.root}) {
    EXPECT_EQ(read_slot(*copy, id), read_slot(*db.bytes, id)) << "page " << id;
  }
  auto backup = open_copy(copy);
  ASSERT_NE(backup, nullptr);
  EXPECT_EQ(backup->stats().directory, db.manager->stats().directory);
  EXPECT_EQ(dump(*backup), dump(*db.manager));
}

TEST(Backup, ExcludesWriteTransactions) { expect_excludes_writers(&backup_database); }

TEST(Backup, StopsOnItsToken) { expect_stops_on_its_token(&backup_database); }

TEST(Backup, UnsoundPendingFreeChainStopsItBeforeAnyWrite) {
  struct Case {
    const char* what;
    // The damage receives the stats as well as the page, so it can point the chain at page ids
    // that exist in that very database.
    std::function<void(Page&, const DatabaseStats&)> damage;
    StorageError::Kind expected;
  };
  const std::vector<Case> cases = {
      {"chain page that loops to itself",
       [](Page& p, const DatabaseStats& s) { p.set_next_page(s.pending_free_head); },
       StorageError::Kind::DatabaseCorrupted},
      {"chain page that is a tree page",
       [](Page& p, const DatabaseStats& s) { p.set_next_page(s.root); },
       StorageError::Kind::DatabaseCorrupted},
      {"chain page of type Leaf",
       [](Page& p, const DatabaseStats&) { p.set_page_type(PageType::Leaf); },
       StorageError::Kind::InvalidPageType},
      {"chain page with too many entries",
       [](Page& p, const DatabaseStats&) {
         // Just the count field is overwritten; the entries stay as they were.
         store_u32_le(p.data() + kPendingFreeCountOffset, 675);
       },
       StorageError::Kind::DatabaseCorrupted},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh database, so damage from one cannot cause the error seen in the next.
    TestDb db;
    build_history(db);
    const DatabaseStats stats = db.manager->stats();
    ASSERT_NE(stats.pending_free_head, CommitSlot::kNoPage);
    rewrite_page(*db.bytes, stats.pending_free_head, [&](Page& p) { c.damage(p, stats); });
    auto copy = std::make_shared<MemoryIo>();
    SharedMemoryIo destination(copy);
    auto done = backup_database(*db.manager, destination);
    ASSERT_FALSE(done.has_value()) << c.what;
    EXPECT_EQ(done.error().kind(), c.expected) << c.what << ": " << done.error().debug();
    // A size of zero shows that not even the header was written before the chain was found
    // unsound.
    EXPECT_EQ(copy->file_size().value(), 0u) << c.what;
  }
}

TEST(Backup, FreePagesAreLeftOutAsZeros) {
  TestDb db;
  build_history(db);
  auto copy = std::make_shared<MemoryIo>();
  SharedMemoryIo destination(copy);
  ASSERT_TRUE(backup_database(*db.manager, destination).has_value());
  EXPECT_LE(copy->file_size().value(), db.bytes->file_size().value());
  // The pages listed on the pending-free chain are not copied.
  const DatabaseStats stats = db.manager->stats();
  const Page chain = read_body(*db.bytes, stats.pending_free_head);
  const std::uint32_t count = load_u32_le(chain.data() + kPendingFreeCountOffset);
  ASSERT_GT(count, 0u);
  for (std::uint32_t k = 0; k < count; ++k) {
    // Entries lie 12 bytes apart and start with the page id, so entry 2 is read 24 bytes after the
    // first.
    const PageId listed = load_u32_le(chain.data() + kPendingFreeEntriesOffset + 12 * k);
    // The offset of page `listed` + 1 is where the listed slot ends; a slot ending past the copy's
    // last byte was left out by the shorter file and cannot be read.
    if (PageIo::page_offset(listed + 1) > copy->file_size().value()) continue;
    EXPECT_EQ(read_slot(*copy, listed), PageIo::PageSlot{}) << "listed page " << listed;
  }
  // The chain's head page is itself in use and must be copied, unlike the pages it lists.
  EXPECT_NE(read_slot(*copy, stats.pending_free_head), PageIo::PageSlot{});
}

}  // namespace
}  // namespace orvanta::test
