// Passphrase change and verification: after a change only the new passphrase
// verifies and opens; a failed change leaves the key file as it was; a key
// file edited behind the engine's back stops every key-file operation.
#include <gtest/gtest.h>

#include "core/fault_point.h"
#include "engine_test_support.h"

namespace orvanta {
namespace {

using namespace orvanta::testing;

// Drives passphrase change, verification, backup export and the key-file upgrade step through an
// engine opened on a real file. The fixture creates the database, opens it again with a journal
// attached, and gives each of its tests that open engine. Tests then compare the key file's bytes,
// the engine's answers and the recorded audit events. An engine keeps its own record of the key
// file and refuses a file that differs, so a successful verify also shows that file and record
// still agree.
constexpr std::string_view kChangedPassphrase = "a brand new passphrase";

class PassphraseChange : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.file("main.db");
    keys_ = db_ + ".orvanta-keys";
    // The created engine is released at the end of this statement, before the recorded open. The
    // journal is attached only to that open, so its first event is DatabaseOpened.
    ASSERT_NE(create_db(db_), nullptr);
    auto opened = open_recorded(db_, journal_);
    ASSERT_TRUE(opened.has_value()) << describe(opened.error());
    core_ = *opened;
  }

  // Declared first, therefore destroyed last: the engine and journal are gone before the directory
  // is.
  ScratchDir dir_;
  std::string db_;
  std::string keys_;
  std::shared_ptr<AuditJournal> journal_ = std::make_shared<AuditJournal>();
  std::shared_ptr<DatabaseCore> core_;
};

TEST_F(PassphraseChange, OnlyTheNewPassphraseVerifiesAndOpens) {
  ASSERT_TRUE(core_->verify_passphrase(bytes_of(kPassphrase)).value());
  // Shows the old passphrase was accepted beforehand, so the false after the change is caused by
  // the change.
  const unsigned bits_before = permission_bits(keys_);
  auto changed = core_->change_passphrase(bytes_of(kPassphrase), bytes_of(kChangedPassphrase));
  ASSERT_TRUE(changed.has_value()) << describe(changed.error());
  EXPECT_EQ(permission_bits(keys_), bits_before);
  // A wrong passphrase is a successful call returning false here, whereas opening or changing with
  // one fails with BadPassphrase.
  EXPECT_FALSE(core_->verify_passphrase(bytes_of(kPassphrase)).value());
  EXPECT_TRUE(core_->verify_passphrase(bytes_of(kChangedPassphrase)).value());
  EXPECT_EQ(journal_->kinds(),
            (std::vector<AuditEvent>{AuditEvent::DatabaseOpened, AuditEvent::PassphraseChanged}));
  // A second change reads the key file the engine itself wrote.
  ASSERT_TRUE(core_->change_passphrase(bytes_of(kChangedPassphrase), bytes_of(kChangedPassphrase)).has_value());
  // Drops the fixture's engine so that the opens below start from the key file on disk rather than
  // from state held in memory.
  core_.reset();

  auto old_open = open_db(db_, kPassphrase);
  ASSERT_FALSE(old_open.has_value());
  EXPECT_TRUE(old_open.error().is<StorageError::BadPassphrase>());
  EXPECT_TRUE(open_db(db_, kChangedPassphrase).has_value());
}

TEST_F(PassphraseChange, WrongOldPassphraseChangesNothing) {
  const auto before = read_file(keys_);
  auto result = core_->change_passphrase(bytes_of("not it"), bytes_of(kChangedPassphrase));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<StorageError::BadPassphrase>()) << describe(result.error());
  EXPECT_EQ(read_file(keys_), before);
  EXPECT_TRUE(core_->verify_passphrase(bytes_of(kPassphrase)).value());
  EXPECT_EQ(journal_->kinds(), std::vector<AuditEvent>{AuditEvent::DatabaseOpened});
}

TEST_F(PassphraseChange, KeyFileEditedBehindTheEngineIsRefusedEverywhere) {
  auto edited = read_file(keys_);
  edited[20] ^= 0x01;  // a salt byte: still parses, but differs from the engine's record
  write_file(keys_, edited);
  auto change = core_->change_passphrase(bytes_of(kPassphrase), bytes_of(kChangedPassphrase));
  auto verify = core_->verify_passphrase(bytes_of(kPassphrase));
  auto exported =
      core_->export_key_backup(bytes_of(kPassphrase), bytes_of(kChangedPassphrase), dir_.file("backup.keys"));
  // The three calls return different value types, so their errors are collected by pointer and
  // checked in one loop. Each passphrase given was correct, which leaves the edited byte as the
  // reason for refusal.
  for (const StorageError* error : {&change.error(), &verify.error(), &exported.error()}) {
    EXPECT_TRUE(error->is<StorageError::KeyFileIntegrity>()) << describe(*error);
  }
  // Refusing must not repair either: the edited bytes stay, and no backup file appears.
  EXPECT_EQ(read_file(keys_), edited);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("backup.keys")));
}

TEST_F(PassphraseChange, AuditFailureAfterTheChangeIsReportedNotUndone) {
  // The journal fails on this one event, which comes after the key file has been replaced. The
  // caller gets an error although the new passphrase is already in force, so an error from this
  // call does not prove that the old one still works.
  journal_->fail_on = AuditEvent::PassphraseChanged;
  auto result = core_->change_passphrase(bytes_of(kPassphrase), bytes_of(kChangedPassphrase));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "passphrase change completed, but audit logging failed: I/O error: injected audit "
            "failure");
  EXPECT_TRUE(core_->verify_passphrase(bytes_of(kChangedPassphrase)).value());
}

TEST_F(PassphraseChange, UnconfirmedDirectoryEntryIsReportedNotUndone) {
  // Fails the directory sync, a step at which the new key file is already in place. Undoing the
  // change is not attempted; the error says that it completed but may not be durable.
  ScopedFaultHook hook([](std::string_view point) -> std::optional<IoError> {
    if (point == "atomic_write.sync_directory") return IoError::custom(IoErrorKind::Other, "lost");
    return std::nullopt;
  });
  auto result = core_->change_passphrase(bytes_of(kPassphrase), bytes_of(kChangedPassphrase));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "passphrase change completed, but its directory entry could not be confirmed "
            "durable: lost");
  EXPECT_TRUE(core_->verify_passphrase(bytes_of(kChangedPassphrase)).value());
  // The audit event is still written when durability could not be confirmed.
  EXPECT_EQ(journal_->kinds().back(), AuditEvent::PassphraseChanged);
}

// The key-file step of the format upgrade: the new record replaces the file
// and becomes the one later key-file operations expect; a write that does not
// take effect changes neither.
TEST_F(PassphraseChange, FormatUpgradeStepReplacesTheKeyFileAndTheRecord) {
  // A reference to the engine's live record. `next` is a copy, so editing it leaves the record
  // alone until `upgrade_format` succeeds.
  KeyFileState& state = core_->key_file_state();
  KeyFile next = state.record;
  next.reserved_flag = 1;
  // The flag was changed after the copied MAC was made, so the record is sealed again with the
  // data MAC key.
  next = next.reseal_mac(state.data_mac_key.span());
  {
    // Scoped to this block so that the second upgrade below runs without the fault.
    ScopedFaultHook hook([](std::string_view point) -> std::optional<IoError> {
      if (point == "atomic_write.rename") return IoError::custom(IoErrorKind::Other, "refused");
      return std::nullopt;
    });
    const auto before = read_file(keys_);
    auto failed = core_->upgrade_format(keys_, next);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().is<StorageError::Io>());
    EXPECT_EQ(read_file(keys_), before);
    // Had the record moved on to `next` while the file stayed old, this would fail with
    // KeyFileIntegrity instead of returning true.
    EXPECT_TRUE(core_->verify_passphrase(bytes_of(kPassphrase)).value());
  }
  ASSERT_TRUE(core_->upgrade_format(keys_, next).has_value());
  const auto image = next.serialize();
  EXPECT_EQ(read_file(keys_), std::vector<std::uint8_t>(image.begin(), image.end()));
  // The opposite check: the file is now `next`, so verification works only if the record followed
  // it.
  EXPECT_TRUE(core_->verify_passphrase(bytes_of(kPassphrase)).value());
  EXPECT_TRUE(core_->named_tables().value().empty());
}

TEST(PassphraseVerify, InMemoryDatabaseHasNoKeyFile) {
  auto core = fast_builder("").create_in_memory();
  ASSERT_TRUE(core.has_value());
  auto result = (*core)->verify_passphrase(bytes_of(kPassphrase));
  // Having no key file is an error, not a false answer, so callers can tell it from a wrong
  // passphrase.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "I/O error: an in-memory database has no key file to verify against");
}

}  // namespace
}  // namespace orvanta
