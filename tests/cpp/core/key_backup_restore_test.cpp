// Key backup export and key-file restore: a backup taken before the
// passphrase is lost rebuilds a key file for a new passphrase; the export can
// never overwrite the database or its side files; a restore refuses an open
// database and a backup of another database and then writes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/key_restore.h"
#include "core/operation_outcome.h"
#include "engine_test_support.h"

namespace orvanta {
namespace {

using namespace orvanta::testing;

// Exports a key backup from an open engine, rebuilds the key file from it under a new passphrase,
// and proves the result by opening the database. The engine must be closed before a restore, so
// tests keep it in inner blocks. Refusals are checked by comparing directory snapshots, which show
// a new file as well as a changed byte. The closing tests cover the messages for operations that
// finished only in part and the encoding of paths in audit events.
constexpr std::string_view kBackupPass = "escrow passphrase";
// Differs from the creation passphrase and from the one set later, so a successful open with it
// proves that the restored key file is in use.
constexpr std::string_view kRestoredPassphrase = "the passphrase after the restore";

class KeyBackupRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.file("main.db");
    keys_ = db_ + ".orvanta-keys";
    backup_ = dir_.file("escrow.keyb");
    ASSERT_NE(create_db(db_), nullptr);
  }
  // ASSERT macros need a void function, so a failed open is reported with EXPECT and returned as
  // null.
  std::shared_ptr<DatabaseCore> open_recorded() {
    auto opened = testing::open_recorded(db_, journal_);
    EXPECT_TRUE(opened.has_value()) << describe(opened.error());
    return opened ? *opened : nullptr;
  }
  // Only the backup passphrase varies; the backup path, the new passphrase and the database are
  // fixed. What a test last exported to backup_ is what gets restored.
  Result<void, StorageError> restore(std::string_view backup_pass = kBackupPass) {
    return restore_key_file_from_backup(backup_, bytes_of(backup_pass), bytes_of(kRestoredPassphrase), db_);
  }

  ScratchDir dir_;
  std::string db_;
  std::string keys_;
  std::string backup_;
  std::shared_ptr<AuditJournal> journal_ = std::make_shared<AuditJournal>();
};

TEST_F(KeyBackupRestore, RestoreAfterTheKeyFileIsLostOpensWithTheNewPassphrase) {
  {
    auto core = open_recorded();
    ASSERT_TRUE(
        core->export_key_backup(bytes_of(kPassphrase), bytes_of(kBackupPass), backup_).has_value());
    // The backup wraps the master key, so a later passphrase change does not void it.
    ASSERT_TRUE(core->change_passphrase(bytes_of(kPassphrase), bytes_of("forgotten")).has_value());
  }
  EXPECT_EQ(read_file(backup_).size(), 124u);
  EXPECT_EQ(permission_bits(backup_), 0600u);
  // Open, export, passphrase change and close make four events, which puts the export at index 1.
  ASSERT_EQ(journal_->events.size(), 4u);
  const auto& detail = journal_->events[1].second;  // Key backup exported, path detail
  EXPECT_EQ(journal_->events[1].first, AuditEvent::KeyBackupExported);
  ASSERT_EQ(detail.size(), 2 + backup_.size());
  // The detail starts with the path length in two bytes, low byte first: 300 would be 44 and 1,
  // since 44 + 1 * 256 = 300. The path bytes follow.
  EXPECT_EQ(detail[0] | (detail[1] << 8), static_cast<int>(backup_.size()));
  EXPECT_EQ(std::string(detail.begin() + 2, detail.end()), backup_);

  std::filesystem::remove(keys_);
  ASSERT_TRUE(restore().has_value());
  EXPECT_EQ(permission_bits(keys_), 0600u);
  // The last passphrase before the loss no longer opens the database, because the rebuilt key file
  // answers to the new one.
  EXPECT_FALSE(open_db(db_, "forgotten").has_value());
  auto reopened = open_db(db_, kRestoredPassphrase);
  ASSERT_TRUE(reopened.has_value()) << describe(reopened.error());
  EXPECT_EQ(read_file(keys_)[46], 3);  // flags: authenticated slots and audit v2
}

TEST_F(KeyBackupRestore, RestoreRefusesWithoutWritingAnything) {
  {
    auto core = open_recorded();
    ASSERT_TRUE(
        core->export_key_backup(bytes_of(kPassphrase), bytes_of(kBackupPass), backup_).has_value());
    // While the database is open anywhere the restore is locked out.
    auto locked = restore();
    // core is still in scope here, and that alone causes the refusal: the backup and its
    // passphrase are both good.
    ASSERT_FALSE(locked.has_value());
    EXPECT_TRUE(locked.error().is<StorageError::DatabaseLocked>());
  }
  const auto before = snapshot(dir_);
  auto wrong = restore("not the escrow passphrase");
  ASSERT_FALSE(wrong.has_value());
  // A wrong backup passphrase is reported as an integrity failure, not as BadPassphrase, which is
  // what the export gives for a wrong database passphrase.
  EXPECT_TRUE(wrong.error().is<StorageError::KeyFileIntegrity>()) << describe(wrong.error());
  EXPECT_EQ(snapshot(dir_), before);

  // A backup of another database.
  const std::string other = dir_.file("other.db");
  {
    auto core = create_db(other);
    // Replaces the first backup at the same path, so the unchanged restore() call below picks up
    // the other database's key.
    ASSERT_TRUE(
        core->export_key_backup(bytes_of(kPassphrase), bytes_of(kBackupPass), backup_).has_value());
  }
  // A new snapshot is needed because the second database and its backup have changed the directory
  // since the first.
  const auto with_other = snapshot(dir_);
  auto mismatch = restore();
  ASSERT_FALSE(mismatch.has_value());
  // The backup passphrase is right this time, so the refusal comes from the backup belonging to
  // another database.
  EXPECT_TRUE(mismatch.error().is<StorageError::KeyFileMismatch>()) << describe(mismatch.error());
  EXPECT_EQ(snapshot(dir_), with_other);
  // The original passphrase still works, so the refused restores left the key file usable.
  EXPECT_TRUE(open_db(db_).has_value());
}

TEST_F(KeyBackupRestore, ExportNeverReplacesTheDatabaseOrItsSideFiles) {
  auto core = open_recorded();
  ::symlink(db_.c_str(), dir_.file("alias.db").c_str());
  // The extra "/./" spells the same directory differently, so comparing path strings would not
  // catch this target.
  const std::string relative_dir = dir_.path() + "/./";
  // The list reaches protected files by their plain names, through a symbolic link and through
  // another spelling, and includes numbered and upgrade names of the audit log.
  const std::string targets[] = {db_,
                                 keys_,
                                 dir_.file("alias.db"),
                                 relative_dir + "main.db.orvanta-keys",
                                 db_ + ".orvanta-audit",
                                 db_ + ".orvanta-audit.2",
                                 db_ + ".orvanta-regions",
                                 db_ + ".orvanta-atomkeys",
                                 db_ + ".orvanta-audit.upgrade"};
  const auto before = snapshot(dir_);
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    auto result = core->export_key_backup(bytes_of(kPassphrase), bytes_of(kBackupPass), target);
    ASSERT_FALSE(result.has_value());
    const auto* io = result.error().get_if<StorageError::Io>();
    ASSERT_NE(io, nullptr) << describe(result.error());
    EXPECT_EQ(io->error.kind, IoErrorKind::InvalidInput);
  }
  EXPECT_EQ(snapshot(dir_), before);
  // Refused exports leave no event behind, so the journal still holds only the open.
  EXPECT_EQ(journal_->kinds(), std::vector<AuditEvent>{AuditEvent::DatabaseOpened});
}

TEST_F(KeyBackupRestore, ExportWithWrongPassphraseOrFailingAuditEvent) {
  auto core = open_recorded();
  auto wrong = core->export_key_backup(bytes_of("nope"), bytes_of(kBackupPass), backup_);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().is<StorageError::BadPassphrase>()) << describe(wrong.error());
  // The passphrase is refused before anything appears at the backup path.
  EXPECT_FALSE(std::filesystem::exists(backup_));

  journal_->fail_on = AuditEvent::KeyBackupExported;
  auto result = core->export_key_backup(bytes_of(kPassphrase), bytes_of(kBackupPass), backup_);
  ASSERT_FALSE(result.has_value());
  // This error kind tells the caller that the export itself was done and only its record failed,
  // unlike the refusal above, which left no file.
  EXPECT_TRUE(result.error().is<StorageError::AuditFailureAfterOperation>());
  EXPECT_EQ(read_file(backup_).size(), 124u);  // the backup stays
}

TEST(OperationOutcome, NamesWhatCouldNotBeConfirmed) {
  const IoError dir_error = IoError::custom(IoErrorKind::Other, "directory sync failed");
  // Builds a new failed result for each call that needs one.
  const auto audit_error = [] {
    return Result<void, StorageError>(std::unexpected(injected_audit_failure()));
  };
  // nullopt stands for a confirmed directory entry and {} for a recorded event. The four calls
  // cover each combination of the two, and only this one succeeds.
  EXPECT_TRUE(finish_operation("database backup", std::nullopt, {}).has_value());
  EXPECT_EQ(finish_operation("database backup", std::nullopt, audit_error()).error().message(),
            "database backup completed, but audit logging failed: I/O error: injected audit "
            "failure");
  EXPECT_EQ(finish_operation("key backup export", dir_error, {}).error().message(),
            "key backup export completed, but its directory entry could not be confirmed "
            "durable: directory sync failed");
  // When both fail, one message carries both causes, with the directory failure first.
  EXPECT_EQ(finish_operation("key backup export", dir_error, audit_error()).error().message(),
            "key backup export completed, but its directory entry could not be confirmed "
            "durable: directory sync failed; audit logging also failed: I/O error: injected "
            "audit failure");
}

TEST(PathEvent, InvalidUtf8IsReplacedInTheDetail) {
  ScratchDir dir;
  auto journal = std::make_shared<AuditJournal>();
  auto builder = fast_builder(dir.file("main.db"));
  builder.audit_backend = std::make_shared<RecordingBackend>(journal);
  auto core = std::move(builder).create();
  ASSERT_TRUE(core.has_value());
  const std::string path = "/x/\xff\xe2\x82";  // a stray byte, then a truncated sequence
  ASSERT_TRUE(append_path_event(**core, AuditEvent::BackupCreated, path).has_value());
  // The three valid bytes stay, and the stray byte and the cut-off sequence become one three-byte
  // replacement character each: 3 + 3 + 3 = 9. The length counts the bytes after replacement, not
  // the six of the input.
  const std::vector<std::uint8_t> expected{9, 0, '/', 'x', '/', 0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD};
  EXPECT_EQ(journal->events.back().second, expected);
  // One byte more than a two-byte length can express, so the path is refused rather than cut
  // short.
  auto too_long = append_path_event(**core, AuditEvent::BackupCreated, std::string(65536, 'a'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message(), "I/O error: audit path detail exceeds 65535 bytes");
}

}  // namespace
}  // namespace orvanta
