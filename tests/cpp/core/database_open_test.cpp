// Opening a database: the right passphrase opens it again after a close;
// every way of presenting the wrong keys fails with its own error and leaves
// every file byte for byte as it was.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/core.h>

#include "core/key_slot_paths.h"
#include "crypto/key_file.h"
#include "engine_test_support.h"
#include "txn/txn_manager.h"

namespace orvanta {
namespace {

using namespace orvanta::testing;

class DatabaseOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    db_ = dir_.file("main.db");
    keys_ = db_ + ".orvanta-keys";
    ASSERT_NE(create_db(db_), nullptr);  // created, then closed at once
  }

  ScratchDir dir_;
  std::string db_;
  std::string keys_;
};

TEST_F(DatabaseOpen, ReopensWithTheRightPassphrase) {
  auto first = open_db(db_);
  ASSERT_TRUE(first.has_value()) << describe(first.error());
  const std::uint64_t file_id = (*first)->file_id();
  EXPECT_EQ((*first)->path(), db_);
  EXPECT_EQ((*first)->key_file_path(), keys_);
  first->reset();
  auto second = open_db(db_);
  ASSERT_TRUE(second.has_value()) << describe(second.error());
  EXPECT_EQ((*second)->file_id(), file_id);
}

struct KeyFault {
  const char* name;
  void (*apply)(const std::string& keys, const std::string& dir);
  const char* passphrase;
  StorageError::Kind expected;
};

void flip_byte(const std::string& path, std::size_t offset) {
  auto bytes = read_file(path);
  bytes.at(offset) ^= 0x01;
  write_file(path, bytes);
}

// A key file that is intact but belongs to another database.
void foreign_key_file(const std::string& keys, const std::string& dir) {
  const std::string other = dir + "/other.db";
  ASSERT_NE(create_db(other), nullptr);
  write_file(keys, read_file(other + ".orvanta-keys"));
  for (const char* suffix : {"", ".orvanta-keys", ".orvanta-audit"})
    std::filesystem::remove(other + suffix);
}

TEST_F(DatabaseOpen, WrongKeysFailWithTheirErrorAndChangeNoFile) {
  const KeyFault faults[] = {
      {"wrong passphrase", [](const std::string&, const std::string&) {}, "wrong passphrase",
       StorageError::Kind::BadPassphrase},
      {"tampered MAC", [](const std::string& k, const std::string&) { flip_byte(k, 150); },
       kPassphrase.data(), StorageError::Kind::KeyFileIntegrity},
      {"tampered wrapped key", [](const std::string& k, const std::string&) { flip_byte(k, 60); },
       kPassphrase.data(), StorageError::Kind::BadPassphrase},
      {"tampered reserved byte",
       [](const std::string& k, const std::string&) { flip_byte(k, 138); }, kPassphrase.data(),
       StorageError::Kind::KeyFileIntegrity},
      {"tampered magic", [](const std::string& k, const std::string&) { flip_byte(k, 0); },
       kPassphrase.data(), StorageError::Kind::InvalidKeyFileMagic},
      // Its file_id differs from the header's, which is refused before any
      // key is derived: the passphrase does not matter.
      {"key file of another database", foreign_key_file, kPassphrase.data(),
       StorageError::Kind::KeyFileMismatch},
      {"key file of another database, wrong passphrase", foreign_key_file, "wrong passphrase",
       StorageError::Kind::KeyFileMismatch},
  };
  const auto original_keys = read_file(keys_);
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    write_file(keys_, original_keys);
    fault.apply(keys_, dir_.path());
    const auto before = snapshot(dir_);
    auto result = open_db(db_, fault.passphrase);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), fault.expected) << describe(result.error());
    EXPECT_EQ(snapshot(dir_), before);
  }
  write_file(keys_, original_keys);
  EXPECT_TRUE(open_db(db_).has_value());
}

// The builder is consumed: a failed open leaves no passphrase in it either,
// even though the caller still holds the object.
TEST_F(DatabaseOpen, FailedOpenLeavesNoPassphraseInTheBuilder) {
  auto builder = fast_builder(db_, "wrong passphrase");
  ASSERT_FALSE(std::move(builder).open().has_value());
  EXPECT_FALSE(builder.passphrase_bytes().has_value());  // NOLINT(bugprone-use-after-move)
}

TEST_F(DatabaseOpen, KeyFileOfTheWrongSizeIsRefusedByName) {
  const auto original = read_file(keys_);
  for (std::size_t size : {std::size_t{171}, std::size_t{173}}) {
    auto bytes = original;
    bytes.resize(size);
    write_file(keys_, bytes);
    auto result = open_db(db_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "I/O error: " + keys_ +
                                            " has incorrect size: expected 172 bytes, found " +
                                            std::to_string(size));
  }
}

TEST_F(DatabaseOpen, MissingOrIrregularFilesAreIoErrors) {
  std::filesystem::rename(keys_, keys_ + ".aside");
  std::filesystem::create_directory(keys_);
  auto directory = open_db(db_);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message(), "I/O error: " + keys_ + " is not a regular file");

  auto missing = open_db(dir_.file("absent.db"));
  ASSERT_FALSE(missing.has_value());
  const auto* io = missing.error().get_if<StorageError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->error.kind, IoErrorKind::NotFound);
}

TEST_F(DatabaseOpen, KeyFileWithAnotherMasterKeyFailsAndChangesNothing) {
  // A key file that carries this database's file_id but another master key:
  // it unlocks with the passphrase, but its page MAC key verifies neither
  // authenticated commit slot, so the transaction manager refuses the file
  // before the key check value is compared.
  const auto image = read_file(keys_);
  const auto original = KeyFile::parse(std::span<const std::uint8_t, 172>(image.data(), 172));
  ASSERT_TRUE(original.has_value());
  auto generated = KeyFile::generate(bytes_of(kPassphrase), original->file_id, KdfId::Argon2id,
                                     argon2_profile_params(Argon2Profile::Iot));
  ASSERT_TRUE(generated.has_value());
  write_file(keys_, generated->key_file.serialize());
  const auto before = snapshot(dir_);
  auto result = open_db(db_);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<StorageError::DatabaseCorrupted>()) << describe(result.error());
  EXPECT_EQ(snapshot(dir_), before);
}

TEST_F(DatabaseOpen, BadHeaderIsTheDecodersError) {
  flip_byte(db_, 0);
  auto result = open_db(db_);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<StorageError::InvalidMagic>()) << describe(result.error());
}

// A file too short to hold a header fails by saying so; a device is no
// regular file, whatever it holds. Neither is changed.
TEST_F(DatabaseOpen, FilesShorterThanAHeaderFailAndAreLeftAsTheyWere) {
  const auto original = read_file(db_);
  for (std::size_t size : {std::size_t{511}, std::size_t{0}}) {
    SCOPED_TRACE(size);
    write_file(db_, std::span(original.data(), size));
    const auto before = snapshot(dir_);
    auto result = open_db(db_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(),
              fmt::format("I/O error: {} is too short to be a database: {} bytes, less than the "
                          "512-byte file header",
                          db_, size));
    EXPECT_EQ(snapshot(dir_), before);
  }
  auto device = open_db("/dev/null");
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error().message(), "I/O error: /dev/null is not a regular file");
}

// The mapping extends a short file to 1 MiB; an engine that never wrote puts
// it back to the length it found when it goes, so a cut file whose damage
// shows only on reading keeps its length.
TEST_F(DatabaseOpen, AFileTheEngineNeverWroteKeepsItsLength) {
  {
    auto core = open_db(db_);
    ASSERT_TRUE(core.has_value());
    insert_rows(**core, 0, 300, true);
  }
  auto cut = read_file(db_);
  ASSERT_GT(cut.size(), 8192u);
  cut.resize(8192);
  write_file(db_, cut);
  {
    auto core = open_db(db_);
    ASSERT_TRUE(core.has_value()) << describe(core.error());
    EXPECT_FALSE(holds_rows(**core, 300));
  }
  EXPECT_EQ(read_file(db_), cut);
}

TEST_F(DatabaseOpen, SymbolicLinkIsRefusedInWords) {
  const std::string link = dir_.file("link.db");
  std::filesystem::create_symlink(db_, link);
  std::filesystem::copy_file(keys_, link + ".orvanta-keys");
  auto result = open_db(link);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "I/O error: " + link +
                " is a symbolic link; database files are not opened through links: name the file "
                "it points to");
  EXPECT_TRUE(open_db(db_).has_value());
}

TEST_F(DatabaseOpen, RegionKeysAreKeptOnlyWhenAsked) {
  auto plain = open_db(db_);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE((*plain)->region_store_keys().has_value());
  plain->reset();
  auto builder = fast_builder(db_);
  builder.region_keys = true;
  auto with_keys = std::move(builder).open();
  ASSERT_TRUE(with_keys.has_value());
  EXPECT_TRUE((*with_keys)->region_store_keys().has_value());
}

TEST_F(DatabaseOpen, SecureDeleteReachesTheManager) {
  auto builder = fast_builder(db_);
  builder.secure_delete = true;
  auto core = std::move(builder).open();
  ASSERT_TRUE(core.has_value());
  EXPECT_TRUE((*core)->txn_manager().secure_delete());
}

}  // namespace
}  // namespace orvanta
