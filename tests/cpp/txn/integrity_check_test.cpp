// The integrity check over databases written by real commits: a sound
// database reports nothing after any mix of writes, deletes, clears and drops;
// the check holds the writer flag and obeys its cancellation token.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/cancel_token.h"
#include "fault_db.h"
#include "txn/integrity_check.h"
#include "txn/txn_test_support.h"

namespace orvanta::test {
namespace {

std::string issue_messages(const IntegrityReport& report) {
  std::string out;
  for (const IntegrityIssue& issue : report.issues) out += issue.message() + "\n";
  return out;
}

void expect_clean(TxnManager& manager, const char* where) {
  auto report = manager.check_integrity();
  ASSERT_TRUE(report.has_value()) << where << ": " << report.error().message();
  EXPECT_TRUE(report->issues.empty()) << where << ":\n" << issue_messages(*report);
  EXPECT_GT(report->pages_checked, 0u) << where;
}

std::string check_key(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%05d", i);
  return buf;
}

TEST(IntegrityCheck, SoundDatabaseReportsNothingThroughWritesDeletesAndDrops) {
  TestDb db;
  expect_clean(*db.manager, "fresh");
  const std::string big(20000, 'b');
  const std::string medium(300, 'm');
  auto w = db.writer();
  ASSERT_TRUE(w->create_table("t").has_value());
  ASSERT_TRUE(w->create_table("u").has_value());
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(w->table_insert("t", bytes(check_key(i)), bytes(medium)).has_value());
  }
  ASSERT_TRUE(w->table_insert("u", bytes("big"), bytes(big)).has_value());
  ASSERT_TRUE(w->table_insert("u", bytes("empty"), bytes("")).has_value());
  ASSERT_TRUE(w->put_node_id(bytes("12345678")).has_value());
  commit_ok(std::move(w));
  expect_clean(*db.manager, "after inserts");

  w = db.writer();
  for (int i = 0; i < 400; i += 3) ASSERT_TRUE(w->table_delete("t", bytes(check_key(i))).has_value());
  ASSERT_TRUE(w->table_insert("u", bytes("big2"), bytes(big + "2")).has_value());
  commit_ok(std::move(w));
  expect_clean(*db.manager, "after deletes");
  // The checks above really compared digests and walked a pending-free chain.
  const DatabaseStats stats = db.manager->stats();
  EXPECT_EQ(stats.merkle_scheme, MerkleScheme::Maintained);
  EXPECT_NE(stats.merkle_root, (std::array<std::uint8_t, 28>{}));
  EXPECT_NE(stats.pending_free_head, CommitSlot::kNoPage);

  w = db.writer();
  ASSERT_TRUE(w->table_delete("u", bytes("big")).has_value());
  ASSERT_TRUE(w->create_table("v").has_value());
  ASSERT_TRUE(w->table_insert("v", bytes("x"), bytes("y")).has_value());
  commit_ok(std::move(w));
  expect_clean(*db.manager, "after overflow delete");

  w = db.writer();
  ASSERT_TRUE(w->drop_table("v").has_value());
  ASSERT_TRUE(w->clear_table("t").has_value());
  commit_ok(std::move(w));
  expect_clean(*db.manager, "after drop and clear");

  w = db.writer();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(w->table_insert("t", bytes(check_key(i)), bytes(big.substr(0, 2500))).has_value());
  }
  commit_ok(std::move(w));
  expect_clean(*db.manager, "after refill");
  db.reopen();
  expect_clean(*db.manager, "after reopen");
}

TEST(IntegrityCheck, FreshDatabaseWalksOnlyItsOneCommit) {
  TestDb db;
  auto fresh = db.manager->check_integrity();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(fresh->issues.empty()) << issue_messages(*fresh);
  EXPECT_EQ(fresh->pages_checked, 1u);  // the empty default root of slot 0

  auto w = db.writer();
  ASSERT_TRUE(w->create_table("t").has_value());
  ASSERT_TRUE(w->table_insert("t", bytes("a"), bytes("1")).has_value());
  commit_ok(std::move(w));
  auto both = db.manager->check_integrity();
  ASSERT_TRUE(both.has_value());
  EXPECT_TRUE(both->issues.empty()) << issue_messages(*both);
  // Slot 1 (default root, named-table root, table root) and slot 0 (the old
  // default root, shared and counted again).
  EXPECT_EQ(both->pages_checked, 4u);
}

TEST(IntegrityCheck, RefusedBesideAWriteTransactionAndReleasesTheFlag) {
  TestDb db;
  {
    auto w = db.writer();
    auto refused = db.manager->check_integrity();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<StorageError::WriteTransactionActive>());
  }
  ASSERT_TRUE(db.manager->check_integrity().has_value());
  auto w = db.manager->begin_write();
  EXPECT_TRUE(w.has_value()) << "the check left the writer flag set";
}

// Trips its token at the n-th page read.
class TrippingIo final : public SharedMemoryIo {
 public:
  TrippingIo(std::shared_ptr<MemoryIo> bytes, CancelTokenRef token, int trip_at)
      : SharedMemoryIo(std::move(bytes)), token_(std::move(token)), left_(trip_at) {}
  Result<void, StorageError> read_at(std::uint64_t o, std::span<std::uint8_t> d) override {
    if (d.size() == kPageSlotSize && --left_ == 0) token_->trip();
    return SharedMemoryIo::read_at(o, d);
  }

 private:
  CancelTokenRef token_;
  int left_;
};

TEST(IntegrityCheck, CancellationStopsTheCheckAndKeepsNoReport) {
  TestDb db;
  auto w = db.writer();
  ASSERT_TRUE(w->create_table("t").has_value());
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(w->table_insert("t", bytes(check_key(i)), bytes(std::string(200, 'v'))).has_value());
  }
  commit_ok(std::move(w));
  auto token = std::make_shared<CancelToken>();
  token->trip();
  auto before = db.manager->check_integrity(token);
  ASSERT_FALSE(before.has_value());
  EXPECT_TRUE(before.error().is<StorageError::Interrupted>());

  for (int trip_at : {1, 3, 5}) {
    auto during = std::make_shared<CancelToken>();
    TrippingIo io(db.bytes, during, trip_at);
    auto r = check_file_integrity(io, db.manager->cipher(), false, during);
    ASSERT_FALSE(r.has_value()) << trip_at;
    EXPECT_TRUE(r.error().is<StorageError::Interrupted>());
  }
  EXPECT_TRUE(db.manager->begin_write().has_value());
}

TEST(IntegrityCheck, HeaderFailuresStopTheCheck) {
  TestDb db;
  std::uint8_t wrong = 0;
  ASSERT_TRUE(db.bytes->write_at(0, {&wrong, 1}).has_value());
  auto r = db.manager->check_integrity();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<StorageError::InvalidMagic>());
  EXPECT_TRUE(db.manager->begin_write().has_value());
}

// A failed commit can leave its slot, newer than the active one, in the
// inactive position; the next commit reuses that slot's pages and may fail too.
// Open discards such a slot, so the check must not walk it: the database is
// sound, as readers and a reopen see it.
TEST(IntegrityCheck, SlotThatOpenDiscardsIsNotWalked) {
  FaultDb db(SyncMode::Full);
  seed(db);
  // Writes enough that both commits put down pages of their own.
  const auto insert_many = [&](const char* tag) {
    auto w = db.writer();
    for (int i = 0; i < 200; ++i)
      EXPECT_TRUE(w->table_insert("t", bytes(check_key(i)), bytes(std::string(60, tag[0]))).has_value());
    return w;
  };
  // First commit: in-progress byte, pages, slot, then the sync after the slot
  // fails; the new slot is on disk in the inactive position.
  db.disk->stop_at = db.disk->log.size() + 3;
  ASSERT_FALSE(WriteTxn::commit(insert_many("x")).has_value());
  db.disk->stopped = false;
  // Second commit: in-progress byte, pages (over the first one's), then the
  // slot write fails.
  db.disk->stop_at = db.disk->log.size() + 2;
  ASSERT_FALSE(WriteTxn::commit(insert_many("y")).has_value());
  db.disk->stopped = false;
  db.disk->stop_at.reset();

  auto state = read_state(*db.manager, {"t"}, {"a", check_key(0)});
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)["t"].size(), 1u);
  expect_clean(*db.manager, "after two failed commits");
  auto reopened = open_image(db.disk->image_all());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  expect_clean(**reopened, "reopened");
}

}  // namespace
}  // namespace orvanta::test
