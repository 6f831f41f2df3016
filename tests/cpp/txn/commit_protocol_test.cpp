// The commit protocol: what a commit writes and syncs in each sync mode, what
// an empty transaction costs, batching, refusals, a failing final sync, and
// the refusal to write a legacy slot into a file that requires authenticated
// ones.
#include <gtest/gtest.h>

#include "common/cancel_token.h"
#include "fault_db.h"

namespace orvanta::test {
namespace {

using OpKind = FaultDisk::OpKind;

// Runs commits on a FaultDb, whose disk records its operations, the sizes of batched page writes
// and the selector bytes, and checks the protocol from that record. The selector byte read here
// tells which commit slot is active. Most tests call seed first and then compare generation, log
// and contents before and after one commit. Failures are provoked by a tripped token, a doctored
// free list or a disk told to stop at a given operation. The legacy slot test uses a plain TestDb
// and edits the header bytes directly.
std::uint8_t selector(const FaultDisk& disk) { return disk.current[FileHeader::kSelectorOffset]; }

TEST(CommitProtocol, ATransactionThatChangedNothingDoesNoIo) {
  FaultDb db(SyncMode::Full);
  seed(db);
  const std::uint64_t before = db.manager->generation();
  auto w = db.writer();
  ASSERT_TRUE(w->table_get("t", bytes("a")).value().has_value());
  // With no change made, commit succeeds and returns the generation that was already current.
  EXPECT_EQ(commit_ok(std::move(w)), before);
  EXPECT_TRUE(db.disk->log.empty());
  EXPECT_EQ(db.manager->generation(), before);
  EXPECT_NE(db.writer(), nullptr);  // the writer flag is free at once
}

TEST(CommitProtocol, SyncsPerCommitFollowTheSyncMode) {
  const struct {
    SyncMode mode;
    std::size_t syncs;
  } cases[] = {{SyncMode::Full, 2}, {SyncMode::Normal, 1}, {SyncMode::Off, 0}};
  for (const auto& c : cases) {
    FaultDb db(c.mode);
    seed(db);
    for (int i = 0; i < 3; ++i) {
      // Counted before each commit, so the difference leaves out the syncs of earlier ones.
      const std::size_t syncs = db.disk->count(OpKind::Sync);
      auto w = db.writer();
      ASSERT_TRUE(w->table_insert("t", bytes("k" + std::to_string(i)), bytes("v")).has_value());
      const std::uint64_t generation = commit_ok(std::move(w));
      EXPECT_EQ(db.disk->count(OpKind::Sync) - syncs, c.syncs) << int(c.mode);
      // Seeding leaves generation 1, so the three commits give 2, 3 and 4.
      EXPECT_EQ(generation, static_cast<std::uint64_t>(i + 2));
    }
    bool in_progress_seen = false;
    // The bit with value 2 marks a commit in progress. It is looked for in all recorded selector
    // bytes, since the final byte of a commit no longer shows it.
    for (std::uint8_t b : db.disk->selectors) in_progress_seen |= (b & 2) != 0;
    EXPECT_EQ(in_progress_seen, c.mode != SyncMode::Off);
  }
}

TEST(CommitProtocol, SuccessiveCommitsAlternateSlots) {
  FaultDb db(SyncMode::Full);
  EXPECT_EQ(selector(*db.disk), 0);
  auto w = db.writer();
  ASSERT_TRUE(w->create_table("t").has_value());
  commit_ok(std::move(w));
  // Each commit selects the slot that was not active, so the selector goes 0, 1, 0.
  EXPECT_EQ(selector(*db.disk), 1);
  w = db.writer();
  ASSERT_TRUE(w->table_insert("t", bytes("a"), bytes("1")).has_value());
  commit_ok(std::move(w));
  EXPECT_EQ(selector(*db.disk), 0);
}

TEST(CommitProtocol, PagesAreWrittenAtMost64PerCall) {
  FaultDb db(SyncMode::Normal);
  seed(db);
  auto w = db.writer();
  const std::string value(1000, 'x');
  // The values alone take 600000 bytes, more than 64 slots of 8208 bytes (525312) could hold, so
  // one call cannot be enough.
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(w->table_insert("t", bytes("key" + std::to_string(1000 + i)), bytes(value))
                    .has_value());
  }
  commit_ok(std::move(w));
  ASSERT_FALSE(db.disk->batch_sizes.empty());
  // The first call must be full; otherwise writing pages one by one would also satisfy the limit.
  EXPECT_EQ(db.disk->batch_sizes.front(), 64u);
  for (std::size_t n : db.disk->batch_sizes) EXPECT_LE(n, 64u);
  // The first and last new keys and the seeded one stand for the pages from all batches.
  auto state = read_state(*db.manager, {"t"}, {"key1000", "key1599", "a"});
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)["t"].size(), 3u);
}

TEST(CommitProtocol, ForcedCommitWritesANewSlot) {
  FaultDb db(SyncMode::Full);
  seed(db);
  const std::uint64_t before = db.manager->generation();
  auto w = db.writer();
  const std::vector<std::string> names{"t"};
  ASSERT_TRUE(w->force_descriptor_rewrite(names).has_value());
  // No row changed, yet the generation moves on by one, unlike a transaction that did nothing.
  EXPECT_EQ(commit_ok(std::move(w)), before + 1);
}

TEST(CommitProtocol, RefusedTransactionsRollBackAndFreeTheWriter) {
  FaultDb db(SyncMode::Full);
  seed(db);
  {
    auto w = db.writer();
    ASSERT_TRUE(w->table_insert("t", bytes("b"), bytes("2")).has_value());
    w->cancel_token = std::make_shared<CancelToken>();
    // The token is tripped after the insert, so it is the commit that notices it.
    w->cancel_token->trip();
    auto r = WriteTxn::commit(std::move(w));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<StorageError::Interrupted>());
  }
  {
    auto w = db.writer();
    ASSERT_TRUE(w->table_insert("t", bytes("c"), bytes("3")).has_value());
    std::vector<PageId>& freed = w->context().freed_pages;
    // The list must not be empty, because front() is used to enter its first page a second time.
    ASSERT_FALSE(freed.empty());
    freed.push_back(freed.front());
    auto r = WriteTxn::commit(std::move(w));  // a page freed twice: corrupt plan
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<StorageError::DatabaseCorrupted>());
  }
  // Both refusals came before the first write or sync, so the file is untouched.
  EXPECT_TRUE(db.disk->log.empty());
  auto state = read_state(*db.manager, {"t"}, {"a", "b", "c"});
  EXPECT_EQ((*state)["t"].size(), 1u);
  EXPECT_NE(db.writer(), nullptr);
}

TEST(CommitProtocol, AFailedFinalSyncRequiresReopen) {
  FaultDb db(SyncMode::Full);
  seed(db);
  auto w = db.writer();
  ASSERT_TRUE(w->table_insert("t", bytes("b"), bytes("2")).has_value());
  // Operations count from 0, so 5 is the sixth. The selector has already been written when the
  // sync fails, so it is uncertain which state the disk would show after a crash.
  db.disk->stop_at = 5;  // in-progress byte, pages, slot, sync, selector, *sync*
  auto r = WriteTxn::commit(std::move(w));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<StorageError::Io>());
  ASSERT_EQ(db.disk->log.size(), 6u);
  EXPECT_EQ(db.disk->log[5], OpKind::Sync);
  // The manager is asked directly because an error is expected here.
  auto again = db.manager->begin_write();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is<StorageError::ReopenRequired>());
  auto state = read_state(*db.manager, {"t"}, {"a", "b"});
  EXPECT_EQ((*state)["t"].size(), 1u);  // reads keep the previous state
}

// Commits a change outside the named tables, so their stale directory entries have to be carried
// along. Returns the new generation, or 0 if the commit fails; `n` makes the id differ between
// calls.
std::uint64_t touch_default_tree(TestDb& db, std::uint8_t n) {
  auto w = db.writer();
  const std::array<std::uint8_t, 8> id{n};
  EXPECT_TRUE(w->put_node_id(id).has_value());
  auto r = WriteTxn::commit(std::move(w));
  return r.has_value() ? *r : 0;
}

TEST(CommitProtocol, SevenStaleDirectoryEntriesAreRefusedOnlyWhenTheFileRequiresV1Slots) {
  TestDb db;
  {
    auto w = db.writer();
    for (int i = 0; i < 7; ++i) {
      const std::string name = "t" + std::to_string(i);
      ASSERT_TRUE(w->create_table(name).has_value());
      ASSERT_TRUE(w->table_insert(name, bytes("k"), bytes("v")).has_value());
    }
    commit_ok(std::move(w));
  }
  make_legacy_file(db);
  // Legacy slots are still allowed: the seven stale entries are carried over.
  ASSERT_NE(touch_default_tree(db, 1), 0u);
  EXPECT_EQ(db.manager->stats().format, SlotFormat::Legacy);

  // Another handle marks the file as requiring authenticated slots.
  const std::uint8_t flags = FileHeader::kAuthenticatedSlotsFlag;
  ASSERT_TRUE(db.bytes->write_at(FileHeader::kFlagsOffset, std::span(&flags, 1)).has_value());
  // The flag was written beneath the manager, which has to reread the header before it can act on
  // it.
  ASSERT_TRUE(db.manager->reread_header_flags().value());
  // The header is kept as it was before the refused commit, to be compared with the one after it.
  FileHeader::Bytes before{};
  ASSERT_TRUE(db.bytes->read_at(0, before).has_value());
  const std::uint64_t generation = db.manager->generation();
  {
    auto w = db.writer();
    const std::array<std::uint8_t, 8> id{2};
    ASSERT_TRUE(w->put_node_id(id).has_value());
    auto r = WriteTxn::commit(std::move(w));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<StorageError::LegacySlotWriteOnV1File>());
    EXPECT_EQ(r.error().message(),
              "refusing to write an unauthenticated (legacy) commit slot into a V1-flagged "
              "file: stale named-table entries exceed the V1 slot capacity");
  }
  FileHeader::Bytes after{};
  ASSERT_TRUE(db.bytes->read_at(0, after).has_value());
  const std::size_t active = before[FileHeader::kSelectorOffset] & FileHeader::kActiveSlotBit;
  // Just the bit naming the active slot is compared, as the selector byte carries other bits too.
  EXPECT_EQ(after[FileHeader::kSelectorOffset] & FileHeader::kActiveSlotBit, active);
  const std::size_t from = FileHeader::slot_offset(active);
  // The active slot must be unchanged byte for byte, so the last committed state is still the one
  // that opens.
  EXPECT_TRUE(std::equal(before.begin() + from, before.begin() + from + CommitSlot::kSize,
                         after.begin() + from));
  EXPECT_EQ(db.manager->generation(), generation);

  // Writing one table's descriptor makes its entry current: six stale
  // entries fit an authenticated slot.
  auto w = db.writer();
  // Getting a writer also shows that the refused commit released it.
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(w->table_insert("t0", bytes("k2"), bytes("v")).has_value());
  commit_ok(std::move(w));
  const DatabaseStats stats = db.manager->stats();
  EXPECT_EQ(stats.format, SlotFormat::Authenticated);
  // Seven entries were stale and the insert into t0 made one current, which leaves six.
  ASSERT_EQ(stats.directory.size(), 6u);
  for (const NamedTableEntry& e : stats.directory) {
    // The mark shares the field with the entry count, so it is masked out and not compared as a
    // whole.
    EXPECT_NE(e.entry_count & NamedTableEntry::kStaleMark, 0u);
  }
  auto state = read_state(*db.manager, {"t0", "t6"}, {"k", "k2"});
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)["t0"].size(), 2u);
  // Table t6 still has a stale entry, yet its row can be read.
  EXPECT_EQ((*state)["t6"].size(), 1u);
}

}  // namespace
}  // namespace orvanta::test
