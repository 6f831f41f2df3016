// The writer flag of the whole-database operations (integrity check,
// compaction, backup): taken by one compare-and-swap, it costs no transaction
// id, and an unknown durability after a failed final sync refuses only write
// transactions, not these read-only runs.
#include <gtest/gtest.h>

#include "txn/backup.h"
#include "txn/compaction.h"
#include "txn/fault_db.h"
#include "txn/integrity_issue.h"

namespace orvanta::test {
namespace {

// Runs the check, a compaction and a backup into fresh in-memory files.
void run_all_three(TxnManager& manager) {
  auto report = manager.check_integrity();
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_TRUE(report->issues.empty());
  MemoryIo compacted;
  auto compaction = compact_database(manager, compacted);
  ASSERT_TRUE(compaction.has_value()) << compaction.error().message();
  MemoryIo backed_up;
  auto backup = backup_database(manager, backed_up);
  ASSERT_TRUE(backup.has_value()) << backup.error().message();
}

TEST(WriterFlag, WholeDatabaseOperationsUseNoTransactionId) {
  TestDb db;
  std::uint64_t before = 0;
  {
    auto w = db.writer();
    ASSERT_TRUE(w->create_table("t").has_value());
    ASSERT_TRUE(w->table_insert("t", bytes("k"), bytes("v")).has_value());
    before = w->txn_id();
    commit_ok(std::move(w));
  }
  run_all_three(*db.manager);
  auto next = db.writer();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->txn_id(), before + 1);
}

TEST(WriterFlag, UnknownDurabilityRefusesWritersOnly) {
  FaultDb db(SyncMode::Full);
  seed(db);
  auto w = db.writer();
  ASSERT_TRUE(w->table_insert("t", bytes("b"), bytes("2")).has_value());
  db.disk->stop_at = 5;  // in-progress byte, pages, slot, sync, selector, *sync*
  ASSERT_FALSE(WriteTxn::commit(std::move(w)).has_value());
  auto refused = db.manager->begin_write();
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(refused.error().is<StorageError::ReopenRequired>());

  run_all_three(*db.manager);
  // Each run released the flag: the writer is still refused for durability,
  // not for an active writer.
  auto again = db.manager->begin_write();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is<StorageError::ReopenRequired>());
}

}  // namespace
}  // namespace orvanta::test
