// Backup and compaction: the copy is a database of its own that opens with
// the source's passphrase and holds every entry of the source's committed
// state, its key file and key stores (with their permission bits); a failure
// at any step, on every road of naming a file, leaves no destination file
// behind; leftovers at the destination are refused.
//
// The copies go through the transaction layer's real snapshot copy; copiers
// installed per thread make it fail part-way.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "core/fault_point.h"
#include "core/key_slot_paths.h"
#include "core/snapshot_copy.h"
#include "create_test_support.h"
#include "io/page_io.h"
#include "txn/backup.h"
#include "txn/integrity_issue.h"
#include "txn/txn_manager.h"

namespace orvanta {
namespace {

using namespace orvanta::testing;

// Fails after half the bytes are written, like a disk that fills up.
Result<void, StorageError> copy_until_full(TxnManager& source, PageIo& destination, const CancelTokenRef&) {
  std::vector<std::uint8_t> bytes(PageIo::kHeaderSize);
  ORV_CHECK(source.page_io().read_at(0, bytes));
  ORV_CHECK(destination.write_at(0, bytes));
  return std::unexpected(StorageError(IoError::from_errno(ENOSPC)));
}

std::string g_audit_leftover;  // created by the copier below, mid-copy
Result<void, StorageError> copy_then_leave_audit_log(TxnManager& source, PageIo& destination,
                                                     const CancelTokenRef&) {
  write_file(g_audit_leftover, bytes_of("another database's log"));
  return backup_database(source, destination);
}

class DatabaseCopy : public ::testing::TestWithParam<SnapshotCopyKind> {
 protected:
  static constexpr int kRows = 300;

  void SetUp() override {
    db_ = dir_.file("main.db");
    dest_ = dir_.file("copy.db");
    ASSERT_NE(create_db(db_), nullptr);
    auto opened = open_recorded(db_, journal_);
    ASSERT_TRUE(opened.has_value()) << describe(opened.error());
    core_ = *opened;
    // Two commits, so that the second leaves pages of the first to be freed.
    insert_rows(*core_, 0, kRows / 2, true);
    insert_rows(*core_, kRows / 2, kRows - kRows / 2, false);
  }
  Result<void, StorageError> run_copy() {
    return GetParam() == SnapshotCopyKind::Backup ? core_->backup(dest_) : core_->compact(dest_);
  }
  AuditEvent expected_event() const {
    return GetParam() == SnapshotCopyKind::Backup ? AuditEvent::BackupCreated
                                                  : AuditEvent::CompactionPerformed;
  }

  ScratchDir dir_;
  std::string db_;
  std::string dest_;
  std::shared_ptr<AuditJournal> journal_ = std::make_shared<AuditJournal>();
  std::shared_ptr<DatabaseCore> core_;
};

TEST_P(DatabaseCopy, CopyOpensWithTheSamePassphraseAndKeepsEveryEntry) {
  const std::string keys = db_ + ".orvanta-keys";
  ::chmod(keys.c_str(), 0640);
  write_file(region_store_path(keys), bytes_of("region store bytes"));
  ::chmod(region_store_path(keys).c_str(), 0604);

  auto result = run_copy();
  ASSERT_TRUE(result.has_value()) << describe(result.error());
  const std::string dest_keys = dest_ + ".orvanta-keys";
  EXPECT_EQ(read_file(dest_keys), read_file(keys));
  EXPECT_EQ(permission_bits(dest_keys), 0640u);
  EXPECT_EQ(permission_bits(dest_), 0600u);
  EXPECT_EQ(read_file(region_store_path(dest_keys)), read_file(region_store_path(keys)));
  EXPECT_EQ(permission_bits(region_store_path(dest_keys)), 0604u);
  EXPECT_FALSE(std::filesystem::exists(atom_store_path(dest_keys)));  // none at the source

  ASSERT_EQ(journal_->kinds().back(), expected_event());
  const auto& detail = journal_->events.back().second;
  EXPECT_EQ(std::string(detail.begin() + 2, detail.end()), dest_);

  EXPECT_TRUE(open_db(dest_, "wrong passphrase").error().is<StorageError::BadPassphrase>());
  auto copy = open_db(dest_);
  ASSERT_TRUE(copy.has_value()) << describe(copy.error());
  EXPECT_EQ((*copy)->file_id(), core_->file_id());
  EXPECT_TRUE(holds_rows(**copy, kRows));
  auto checked = (*copy)->check_integrity(/*quiet=*/true);
  ASSERT_TRUE(checked.has_value()) << describe(checked.error());
  EXPECT_TRUE(checked->issues.empty());

  const auto ours = core_->txn_manager().stats();
  const auto theirs = (*copy)->txn_manager().stats();
  EXPECT_EQ(theirs.entry_count, ours.entry_count);
  EXPECT_EQ(theirs.key_check, ours.key_check);
  if (GetParam() == SnapshotCopyKind::Backup) {
    EXPECT_EQ(theirs.merkle_root, ours.merkle_root);
  } else {
    // Only reachable pages, numbered densely: the copy has no free space.
    EXPECT_LT(theirs.high_water_mark, ours.high_water_mark);
  }
}

// The copy goes on beside readers, and the copy is a database of its own:
// later writes to either side do not reach the other.
TEST_P(DatabaseCopy, CopyIsTheCommittedStateWhileTheSourceGoesOn) {
  auto reader = core_->begin_read();
  ASSERT_TRUE(run_copy().has_value());
  reader.reset();
  insert_rows(*core_, kRows, 10, false);
  EXPECT_TRUE(holds_rows(*core_, kRows + 10));
  auto copy = open_db(dest_);
  ASSERT_TRUE(copy.has_value()) << describe(copy.error());
  EXPECT_TRUE(holds_rows(**copy, kRows));
  insert_rows(**copy, kRows, 1, false);
  EXPECT_TRUE(holds_rows(**copy, kRows + 1));
}

// On every road of naming a file; on the exclusive-create road the data file
// named is a new file, which a failure after its naming removes as well.
TEST_P(DatabaseCopy, FailureAtEachStepLeavesNoDestinationFile) {
  write_file(atom_store_path(db_ + ".orvanta-keys"), bytes_of("atom store bytes"));
  write_file(region_store_path(db_ + ".orvanta-keys"), bytes_of("region store bytes"));
  for (const Naming naming : {Naming::Link, Naming::Rename, Naming::ExclusiveCreate}) {
    SCOPED_TRACE(naming_name(naming));
    const auto before = dir_.names();
    const auto events = journal_->kinds();
    // Each step, and the second key store separately from the first.
    const std::pair<const char*, int> faults[] = {
        {"database_copy.create", 1},    {"database_copy.snapshot", 1},
        {"database_copy.key_file", 1},  {"database_copy.key_store", 1},
        {"database_copy.key_store", 2}, {"database_copy.name", 1}};
    for (const auto& [point, nth] : faults) {
      SCOPED_TRACE(std::string(point) + " #" + std::to_string(nth));
      int seen = 0;
      ScopedFaultHook hook(
          [&, point = point, nth = nth](std::string_view at) -> std::optional<IoError> {
            if (at == point && ++seen == nth)
              return IoError::custom(IoErrorKind::Other, "injected");
            return refused_on(naming, at);
          });
      auto result = run_copy();
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), "I/O error: injected");
      EXPECT_EQ(dir_.names(), before);
    }
    ScopedNaming road(naming);
    {
      ScopedSnapshotCopier full(GetParam(), &copy_until_full);
      auto result = run_copy();
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(dir_.names(), before);
    }
    {
      // Refused after every file, the data file last, was named.
      g_audit_leftover = dest_ + ".orvanta-audit";
      ScopedSnapshotCopier racing(GetParam(), &copy_then_leave_audit_log);
      auto result = run_copy();
      ASSERT_FALSE(result.has_value());
      std::filesystem::remove(g_audit_leftover);
      EXPECT_EQ(dir_.names(), before);
    }
    EXPECT_EQ(journal_->kinds(), events);
    // The destination is free, and the source and its maintenance lock intact.
    ASSERT_TRUE(run_copy().has_value());
    for (const std::string& name : dir_.names())
      if (name.starts_with("copy.db")) std::filesystem::remove(dir_.file(name));
  }
}

TEST_P(DatabaseCopy, LeftoversAtTheDestinationAreRefusedBeforeAnythingIsCreated) {
  const std::string dest_keys = dest_ + ".orvanta-keys";
  for (const std::string& leftover :
       {dest_keys, region_store_path(dest_keys), atom_store_path(dest_keys),
        dest_ + ".orvanta-audit", dest_ + ".orvanta-audit.upgrade"}) {
    SCOPED_TRACE(leftover);
    write_file(leftover, bytes_of("stale"));
    const auto before = snapshot(dir_);
    auto result = run_copy();
    ASSERT_FALSE(result.has_value());
    const auto* io = result.error().get_if<StorageError::Io>();
    ASSERT_NE(io, nullptr) << describe(result.error());
    EXPECT_EQ(io->error.kind, IoErrorKind::AlreadyExists);
    EXPECT_NE(io->error.message.find(leftover), std::string::npos);
    EXPECT_EQ(snapshot(dir_), before);
    std::filesystem::remove(leftover);
  }
  write_file(dest_, bytes_of("someone else's file"));
  const auto before = snapshot(dir_);
  auto result = run_copy();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(snapshot(dir_), before);
}

// A copy killed once its key files were named leaves those alone: one
// refusal names every one of them, so that one move clears the way.
TEST_P(DatabaseCopy, KeyFilesLeftWithoutADataFileAreNamedAllAtOnce) {
  const std::string dest_keys = dest_ + ".orvanta-keys";
  const std::string left[] = {dest_keys, region_store_path(dest_keys), atom_store_path(dest_keys)};
  for (const std::string& path : left) write_file(path, bytes_of("stale"));
  const auto before = snapshot(dir_);
  auto result = run_copy();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "I/O error: key file " + left[0] + ", region key store " + left[1] +
                " and atom key store " + left[2] +
                " already exist, but their database does not. They belong to a database that was "
                "deleted without them, or to a backup or compaction that did not finish; move "
                "them aside to create a new one here.");
  EXPECT_EQ(snapshot(dir_), before);
  for (const std::string& path : left) std::filesystem::remove(path);
  ASSERT_TRUE(run_copy().has_value());
}

TEST_P(DatabaseCopy, FailedAuditEventKeepsTheCopy) {
  journal_->fail_on = expected_event();
  auto result = run_copy();
  ASSERT_FALSE(result.has_value());
  const char* operation =
      GetParam() == SnapshotCopyKind::Backup ? "database backup" : "database compaction";
  EXPECT_EQ(result.error().message(), std::string(operation) +
                                          " completed, but audit logging failed: I/O error: "
                                          "injected audit failure");
  auto copy = open_db(dest_);
  ASSERT_TRUE(copy.has_value()) << describe(copy.error());
  EXPECT_TRUE(holds_rows(**copy, kRows));
}

// One process copies one database after another, and one database twice: each
// copy reads back as its own rows (state one copy leaves in the process, or in
// the thread, must not reach the next).
TEST_P(DatabaseCopy, EveryCopyInOneProcessOpensWithItsOwnRows) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ScratchDir dir;
    const std::string db = dir.file("other.db");
    auto source = create_db(db);
    ASSERT_NE(source, nullptr);
    const int rows = 100 * (round + 1);
    insert_rows(*source, 0, rows / 2, true);
    insert_rows(*source, rows / 2, rows - rows / 2, false);
    for (const char* name : {"first.db", "second.db"}) {
      const std::string dest = dir.file(name);
      auto copied = GetParam() == SnapshotCopyKind::Backup ? source->backup(dest)
                                                           : source->compact(dest);
      ASSERT_TRUE(copied.has_value()) << describe(copied.error());
      auto copy = open_db(dest);
      ASSERT_TRUE(copy.has_value()) << describe(copy.error());
      EXPECT_TRUE(holds_rows(**copy, rows)) << name;
      EXPECT_TRUE(holds_rows(*source, rows)) << name;
    }
  }
  ASSERT_TRUE(run_copy().has_value());
  auto copy = open_db(dest_);
  ASSERT_TRUE(copy.has_value()) << describe(copy.error());
  EXPECT_TRUE(holds_rows(**copy, kRows));
}

// The copy holds the writer flag, so an open write transaction refuses it;
// the refusal leaves nothing behind and the writer is undisturbed.
TEST_P(DatabaseCopy, RefusedWhileAWriteTransactionIsOpen) {
  const auto before = dir_.names();
  auto writer = core_->begin_write();
  ASSERT_TRUE(writer.has_value());
  auto result = run_copy();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<StorageError::WriteTransactionActive>()) << describe(result.error());
  EXPECT_EQ(dir_.names(), before);
  ASSERT_TRUE((*writer)->table_insert("t", bytes_of(row_key(kRows)), bytes_of(row_value(kRows))));
  ASSERT_TRUE(WriteTxn::commit(std::move(*writer)).has_value());
  EXPECT_TRUE(holds_rows(*core_, kRows + 1));
}

INSTANTIATE_TEST_SUITE_P(BackupAndCompaction, DatabaseCopy,
                         ::testing::Values(SnapshotCopyKind::Backup, SnapshotCopyKind::Compaction),
                         [](const auto& info) {
                           return info.param == SnapshotCopyKind::Backup ? "Backup" : "Compaction";
                         });

}  // namespace
}  // namespace orvanta
