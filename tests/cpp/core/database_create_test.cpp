// Creating a database: the files it leaves (and their permission bits), the
// leftovers it refuses, the order of its checks, and that a failed create
// leaves none of the files it made.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/fault_point.h"
#include "core/key_slot_paths.h"
#include "crypto/key_file.h"
#include "engine_test_support.h"
#include "txn/write_txn.h"

namespace orvanta {
namespace {

using namespace orvanta::testing;

// Each test gets an empty scratch directory and the paths of a database that does not exist yet;
// SetUp only works out names and creates no database. Whatever a create makes or leaves therefore
// shows up in dir_.names(), which the tests compare as a whole set, so an unexpected extra file
// fails them as surely as a missing one.
class DatabaseCreate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    db_ = dir_.file("main.db");
    keys_ = db_ + ".orvanta-keys";
  }

  ScratchDir dir_;
  std::string db_;
  std::string keys_;
};

TEST_F(DatabaseCreate, LeavesPrivateDataAndKeyFiles) {
  // With a mask of 077, a file requested as 0666 would still come out as 0600 and hide the
  // mistake; with 0 the requested bits reach the disk unchanged.
  const mode_t old_mask = ::umask(0);  // the bits must not depend on the caller's mask
  // The mask belongs to the whole process, so it is put back before the first ASSERT: a failing
  // one returns from the test and would leave the mask at 0 for the tests after it.
  auto core = fast_builder(db_).create();
  ::umask(old_mask);
  ASSERT_TRUE(core.has_value()) << describe(core.error());
  EXPECT_EQ(dir_.names(),
            (std::set<std::string>{"main.db", "main.db.orvanta-audit", "main.db.orvanta-keys"}));
  EXPECT_EQ(permission_bits(db_), 0600u);
  EXPECT_EQ(permission_bits(keys_), 0600u);
  EXPECT_EQ(permission_bits(db_ + ".orvanta-audit"), 0600u);
  EXPECT_EQ(read_file(keys_).size(), 172u);
}

TEST_F(DatabaseCreate, RefusesEveryLeftoverSideFileByName) {
  // The label is the first word or words of the expected message, so each row also checks that the
  // path is reported as the right kind of file.
  const std::pair<const char*, std::string> leftovers[] = {
      {"key file", keys_},
      {"region key store", region_store_path(keys_)},
      {"atom key store", atom_store_path(keys_)},
      {"audit log", db_ + ".orvanta-audit"},
      {"audit rotation journal", db_ + ".orvanta-audit.rotation-work"},
      {"audit upgrade image", db_ + ".orvanta-audit.upgrade"},
  };
  // One leftover at a time: the message compared below names a single file, so each round removes
  // its own before the next starts.
  for (const auto& [label, path] : leftovers) {
    SCOPED_TRACE(label);
    write_file(path, bytes_of("stale"));
    // Taken after the stale file is written, so the comparison below covers the leftover itself as
    // well as anything the refused create might add.
    const auto before = snapshot(dir_);
    auto result = fast_builder(db_).create();
    ASSERT_FALSE(result.has_value());
    const auto* io = result.error().get_if<StorageError::Io>();
    ASSERT_NE(io, nullptr) << describe(result.error());
    EXPECT_EQ(io->error.kind, IoErrorKind::AlreadyExists);
    EXPECT_EQ(io->error.message,
              std::string(label) + " already exists at " + path +
                  ", but its database does not. It belongs to a database that was deleted "
                  "without it, or to a backup or compaction that did not finish; move it aside "
                  "to create a new one here.");
    EXPECT_EQ(snapshot(dir_), before);
    std::filesystem::remove(path);
  }
}

TEST_F(DatabaseCreate, RefusesARetainedAuditGeneration) {
  write_file(db_ + ".orvanta-audit.1", bytes_of("an old generation"));
  auto result = fast_builder(db_).create();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "I/O error: cannot create a new audit log while retained or malformed rotated "
            "generations remain");
  // Shows two things at once: the refused create left no data or key file, and the old generation
  // is still there.
  EXPECT_EQ(dir_.names(), std::set<std::string>{"main.db.orvanta-audit.1"});
}

// The database itself is refused before any side file is looked at.
TEST_F(DatabaseCreate, ExistingDataFileIsLeftUntouched) {
  write_file(db_, bytes_of("not a database"));
  auto result = fast_builder(db_).create();
  ASSERT_FALSE(result.has_value());
  const auto* io = result.error().get_if<StorageError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->error.kind, IoErrorKind::AlreadyExists);
  EXPECT_EQ(io->error.message, "database already exists at " + db_);
  // No key file or audit log was made on the way to the refusal.
  EXPECT_EQ(dir_.names(), std::set<std::string>{"main.db"});
  EXPECT_EQ(read_file(db_), std::vector<std::uint8_t>(bytes_of("not a database").begin(),
                                                      bytes_of("not a database").end()));
}

TEST_F(DatabaseCreate, OptionChecksComeFirstInTheirOrder) {
  DatabaseBuilder no_cache(db_);  // no passphrase either: cache_size is looked at first
  no_cache.cache_size = 0;
  auto cache = std::move(no_cache).create();
  ASSERT_FALSE(cache.has_value());
  EXPECT_EQ(cache.error().message(), "I/O error: cache_size must be at least 1 page");

  // Refused before the cache's bookkeeping is allocated.
  DatabaseBuilder huge_cache(db_);
  // One page over the limit, 17179869185 against the 17179869184 in the message, so the test pins
  // the exact boundary.
  huge_cache.cache_size = kMaxCacheSize + 1;
  auto huge = std::move(huge_cache).create();
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message(), "I/O error: cache_size must be at most 17179869184 pages");

  DatabaseBuilder no_rotation(db_);
  no_rotation.audit.max_rotated_files = 0;
  // This goes through open() with no passphrase set and no database at the path; getting the
  // rotation message shows that the setting is checked ahead of both.
  auto rotation = std::move(no_rotation).open();
  ASSERT_FALSE(rotation.has_value());
  EXPECT_EQ(rotation.error().message(), "I/O error: audit max_rotated_files must be at least 1");

  write_file(keys_, bytes_of("stale"));  // a missing passphrase is refused before any file test
  // The stale key file is there to tell the two checks apart: had the file test run first, the
  // error would be AlreadyExists instead of PassphraseRequired.
  auto missing = DatabaseBuilder(db_).create();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is<StorageError::PassphraseRequired>());
  EXPECT_EQ(dir_.names(), std::set<std::string>{"main.db.orvanta-keys"});
}

TEST_F(DatabaseCreate, FailedAuditAttachOrFirstEventLeavesNoFile) {
  for (bool fail_attach : {true, false}) {
    SCOPED_TRACE(fail_attach ? "attach fails" : "first event fails");
    auto journal = std::make_shared<AuditJournal>();
    journal->fail_attach = fail_attach;
    // Set only in the second round, where the attach succeeds, so each round has exactly one
    // injected failure.
    if (!fail_attach) journal->fail_on = AuditEvent::DatabaseCreated;
    auto builder = fast_builder(db_);
    builder.audit_backend = std::make_shared<RecordingBackend>(journal);
    auto result = std::move(builder).create();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "I/O error: injected audit failure");
    EXPECT_TRUE(dir_.names().empty());
    // The dropped engine ran the ordinary close: one close of the sink.
    EXPECT_EQ(journal->closes, fail_attach ? 0 : 1);
  }
}

TEST_F(DatabaseCreate, CreatedEventCarriesCipherAndKdf) {
  auto journal = std::make_shared<AuditJournal>();
  auto builder = fast_builder(db_);
  builder.audit_backend = std::make_shared<RecordingBackend>(journal);
  auto core = std::move(builder).create();
  ASSERT_TRUE(core.has_value()) << describe(core.error());
  // Stops the test before events[0] is read from an empty list, and rules out a second event
  // during the create.
  ASSERT_EQ(journal->events.size(), 1u);
  EXPECT_EQ(journal->events[0].first, AuditEvent::DatabaseCreated);
  EXPECT_EQ(journal->events[0].second, (std::vector<std::uint8_t>{0, 0}));
}

// The default profile's parameters reach the key file (the one test that
// pays for the desktop profile).
TEST_F(DatabaseCreate, DefaultArgon2ProfileReachesTheKeyFile) {
  // Built directly instead of through fast_builder, so that the key derivation settings are the
  // builder's own defaults.
  DatabaseBuilder builder(db_);
  builder.passphrase(bytes_of(kPassphrase));
  ASSERT_TRUE(std::move(builder).create().has_value());
  const auto image = read_file(keys_);
  auto parsed = KeyFile::parse(std::span<const std::uint8_t, 172>(image.data(), 172));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->kdf_id, 0);
  EXPECT_EQ(parsed->kdf_param1, 65536u);
  EXPECT_EQ(parsed->kdf_param2, 3u);
  EXPECT_EQ(parsed->kdf_param3, 4u);
  EXPECT_EQ(parsed->flags, 3);
}

TEST_F(DatabaseCreate, Pbkdf2IterationsAreCheckedByTheKeyFileCode) {
  auto builder = fast_builder(db_);
  builder.kdf = KdfId::Pbkdf2;
  builder.pbkdf2_iterations = 1000;
  auto result = std::move(builder).create();
  ASSERT_FALSE(result.has_value());
  // The bad count is refused with nothing left in the directory, not even a data file.
  EXPECT_TRUE(dir_.names().empty());
}

// An in-memory database touches no file: run it inside an empty working
// directory and look.
TEST_F(DatabaseCreate, InMemoryDatabaseWritesNoFile) {
  const auto cwd = std::filesystem::current_path();
  // A file created by mistake under a relative name would land in the scratch directory, where the
  // check after the block finds it. The working directory is shared by the whole process, hence
  // the saved copy.
  std::filesystem::current_path(dir_.path());
  {
    auto journal = std::make_shared<AuditJournal>();
    auto builder = fast_builder("");
    builder.audit_backend = std::make_shared<RecordingBackend>(journal);
    auto core = std::move(builder).create_in_memory();
    ASSERT_TRUE(core.has_value()) << describe(core.error());
    EXPECT_TRUE((*core)->in_memory());
    // A backend was supplied above, yet an in-memory database does not take it up.
    EXPECT_FALSE((*core)->has_audit());
    // The transaction is a temporary that ends with this statement, so none is open when the
    // engine is dropped next.
    EXPECT_TRUE((*core)->begin_write().has_value());
    // Dropped before the journal is looked at, so that an event recorded on closing would be
    // caught too.
    core->reset();
    EXPECT_TRUE(journal->events.empty());
  }
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(dir_.names().empty());

  auto builder = fast_builder("");
  // Region keys are the one setting added to the in-memory builder here, and they alone turn the
  // create into a refusal.
  builder.region_keys = true;
  auto refused = std::move(builder).create_in_memory();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<StorageError::RegionKeysRequireFile>());
}

// An audit log put at the path while the create makes its own (after the
// check that none is there, before naming its own) is named, and the create
// undoes itself around it.
TEST(DatabaseCreateRace, AnAuditLogThatAppearsMidCreateIsNamed) {
  ScratchDir dir;
  const std::string db = dir.file("main.db");
  const std::string log = db + ".orvanta-audit";
  // The fault point serves as a moment in time, not as a failure: the hook plants the file and
  // returns nullopt, so the error comes from the create's own handling. The hook has to outlive
  // the create call below.
  ScopedFaultHook hook([&](std::string_view point) -> std::optional<IoError> {
    // The existence test keeps the hook from writing again if the point is passed more than once.
    if (point == "segment.link" && !std::filesystem::exists(log))
      write_file(log, bytes_of("someone else's log"));
    return std::nullopt;
  });
  auto created = fast_builder(db).create();
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message(),
            "I/O error: audit log " + log +
                " appeared while the database was being created or opened, and is not this "
                "database's: move it aside and try again");
  // The data file and key file are gone, while the foreign log stays.
  EXPECT_EQ(dir.names(), std::set<std::string>{"main.db.orvanta-audit"});
  const auto foreign = bytes_of("someone else's log");
  EXPECT_EQ(read_file(log), std::vector<std::uint8_t>(foreign.begin(), foreign.end()));
}

}  // namespace
}  // namespace orvanta
