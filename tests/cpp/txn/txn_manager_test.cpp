// The transaction manager: creation, slot choice at open, readers, counters.
#include <gtest/gtest.h>

#include "crypto/blake3_hash.h"
#include "txn/scan_counter.h"
#include "txn_test_support.h"

namespace orvanta::test {
namespace {

FileHeader read_header(TestDb& db) {
  FileHeader::Bytes raw{};
  EXPECT_TRUE(db.bytes->read_at(0, raw).has_value());
  return FileHeader::parse(raw).value();
}

void write_header(TestDb& db, const FileHeader& h) {
  const FileHeader::Bytes out = h.serialize();
  ASSERT_TRUE(db.bytes->write_at(0, out).has_value());
}

TEST(TxnManager, CreateReportsTheFirstCommit) {
  TestDb db;
  const DatabaseStats s = db.manager->stats();
  EXPECT_EQ(s.tree_depth, 1);
  EXPECT_EQ(s.entry_count, 0u);
  EXPECT_EQ(s.total_pages, 1u);
  EXPECT_EQ(s.high_water_mark, 1u);
  const Blake3Digest empty = blake3_hash({});
  EXPECT_TRUE(std::equal(s.merkle_root.begin(), s.merkle_root.end(), empty.begin()));
  EXPECT_EQ(read_header(db).flags, 1);
}

TEST(TxnManager, OpenChoosesAndRepairsSlots) {
  TestDb db;
  FileHeader h = read_header(db);
  CommitSlot newer = h.slots[0];
  newer.txn_id = 9;
  newer.seal(kMacKey);
  // Selector 1 names slot 1 (the empty slot, txn 0); slot 0 is newer: slot 1
  // is used and, with bit 1 clear, nothing is written.
  h.slots[0] = newer;
  h.selector = 1;
  write_header(db, h);
  db.reopen();
  EXPECT_EQ(db.manager->stats().txn_id, 0u);
  EXPECT_EQ(read_header(db).slots[0].txn_id, 9u);
  // Selector 3: a commit was in progress; slot 0 is put back to slot 1's state.
  h.selector = 3;
  write_header(db, h);
  db.reopen();
  const FileHeader repaired = read_header(db);
  EXPECT_EQ(repaired.selector, 1);
  EXPECT_EQ(repaired.slots[0].txn_id, 0u);
  // A corrupt named slot: the other one is used.
  h = repaired;
  h.selector = 0;
  h.slots[0].checksum ^= 1;
  FileHeader::Bytes raw = h.serialize();
  raw[32 + 76] ^= 1;  // break the stored checksum
  ASSERT_TRUE(db.bytes->write_at(0, raw).has_value());
  db.reopen();
  EXPECT_EQ(db.manager->stats().txn_id, 0u);
}

TEST(TxnManager, OpenRefusesDowngradesAndImpossibleSlots) {
  struct Case {
    void (*edit)(CommitSlot&);
    StorageError::Kind kind;
  };
  const Case cases[] = {
      {[](CommitSlot& s) { s.txn_id = 1ull << 63; }, StorageError::Kind::DatabaseCorrupted},
      {[](CommitSlot& s) {
         s.high_water_mark = 5;
         s.root = 5;
       },
       StorageError::Kind::PageOutOfBounds},
  };
  for (const Case& c : cases) {
    TestDb db;
    FileHeader h = read_header(db);
    for (CommitSlot& s : h.slots) {
      c.edit(s);
      s.seal(kMacKey);
    }
    write_header(db, h);
    db.manager.reset();
    auto m = TxnManager::open(std::make_unique<SharedMemoryIo>(db.bytes), kDek, kMacKey, 1, 8,
                              SyncMode::Full, false);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind(), c.kind);
  }
  // A valid legacy slot in a file that requires authenticated slots.
  TestDb db;
  FileHeader h = read_header(db);
  h.slots[1].directory.assign(7, NamedTableEntry{0, 1, 0, 0});
  h.slots[1].seal(kMacKey);  // more than 6 entries: legacy
  ASSERT_EQ(h.slots[1].format, SlotFormat::Legacy);
  write_header(db, h);
  db.manager.reset();
  auto m = TxnManager::open(std::make_unique<SharedMemoryIo>(db.bytes), kDek, kMacKey, 1, 8,
                            SyncMode::Full, false);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().is<StorageError::SlotDowngradeDetected>());
}

TEST(TxnManager, ReadersAreCountedPerSnapshot) {
  TestDb db;
  const std::uint64_t txn = db.manager->stats().txn_id;
  auto a = db.manager->begin_read();
  auto b = db.manager->begin_read();
  EXPECT_EQ(db.manager->reader_count(txn), 2u);
  a.reset();
  EXPECT_EQ(db.manager->reader_count(txn), 1u);
  b.reset();
  EXPECT_EQ(db.manager->reader_count(txn), 0u);
}

TEST(TxnManager, ScanCountersAreGatheredOncePerManager) {
  TestDb one;
  TestDb two;
  auto [c1, id1] = register_scan_counter(*one.manager);
  auto [c2, id2] = register_scan_counter(*one.manager);
  auto [c3, id3] = register_scan_counter(*two.manager);
  auto reader = one.manager->begin_read();
  auto [c4, id4] = reader->register_scan_counter();
  std::vector<ScanCounterRef> gathered = reader->scan_counters();
  ASSERT_EQ(gathered.size(), 3u);  // c1, c2, c4 once each; not manager two's
  credit_scan_counters(gathered, 10);
  EXPECT_EQ(c1->value.load(), 10u);
  EXPECT_EQ(c4->value.load(), 10u);
  EXPECT_EQ(c3->value.load(), 0u);
  gathered.clear();
  unregister_scan_counter(std::move(c1), id1);  // releases the last reference
  EXPECT_EQ(reader->scan_counters().size(), 2u);
  for (auto& [c, id] : {std::pair{c2, id2}, std::pair{c3, id3}, std::pair{c4, id4}}) {
    unregister_scan_counter(c, id);
  }
}

}  // namespace
}  // namespace orvanta::test
