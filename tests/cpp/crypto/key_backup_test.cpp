/*
 * Tests the key backup at two levels: the byte layout and field checks of its image, then the
 * whole path from a key file through export to import or restore. The format tests use a backup
 * filled with made-up values, which needs no passphrase. The others run over the key files from
 * backup_cases, each paired with the master key that must come back. Two passphrases take part in
 * an export, one that unlocks the key file and one that protects the backup, and restore adds a
 * third for the new key file.
 */
#include "crypto/key_backup.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "key_file_fixture.h"

namespace orvanta {
namespace {

using test::expect_same_keys;
using test::kBackupPassphrase;
using test::kCheapArgon2;
using test::kFileId;
using test::kPassphrase;
using test::kWrongPassphrase;
using Kind = StorageError::Kind;


// The wide fields hold distinct byte runs, so a field written at the wrong offset or in the wrong
// byte order shows up. The mac is only a pattern, not computed from the other fields; parse
// accepts it all the same, so a successful parse says nothing about the MAC.
KeyBackup backup_with_every_field_set() {
  KeyBackup b;
  b.file_id = 0x0102030405060708ull;
  b.cipher_id = 1;
  b.kdf_id = 1;
  b.flags = 3;
  b.kdf_param1 = 0xA1A2A3A4;
  b.kdf_param2 = 0xB1B2B3B4;
  b.kdf_param3 = 0xC1C2C3C4;
  for (std::size_t i = 0; i < b.salt.size(); ++i) b.salt[i] = static_cast<std::uint8_t>(0x10 + i);
  for (std::size_t i = 0; i < 40; ++i) {
    b.wrapped_master_key[i] = static_cast<std::uint8_t>(0x40 + i);
  }
  b.mac_context = 0xD1D2D3D4;
  // Runs down from 0xF0 to 0xD1, unlike the salt and the wrapped key, which run up.
  for (std::size_t i = 0; i < 32; ++i) b.mac[i] = static_cast<std::uint8_t>(0xF0 - i);
  return b;
}

TEST(KeyBackupFormat, SerialiseAndParseRoundTripEveryField) {
  const KeyBackup b = backup_with_every_field_set();
  const KeyBackupImage image = b.serialize();
  // Read as a little-endian number, these four bytes are 0x4B455942, the magic that the parse
  // errors below quote.
  EXPECT_EQ(std::string(image.begin(), image.begin() + 4), "BYEK");
  EXPECT_EQ(image[4], 1);       // version
  EXPECT_EQ(image[8], 0x08);    // file_id, little-endian
  EXPECT_EQ(image[16], 1);      // cipher_id
  EXPECT_EQ(image[17], 1);      // kdf_id
  EXPECT_EQ(image[18], 3);      // flags
  EXPECT_EQ(image[20], 0xA4);   // kdf_param1
  // kdf_param3 fills bytes 28 to 31, so in little-endian order its highest byte, 0xC1, comes last.
  EXPECT_EQ(image[31], 0xC1);   // kdf_param3, last byte
  EXPECT_EQ(image[32], 0x10);   // salt
  EXPECT_EQ(image[48], 0x40);   // wrapped master key
  EXPECT_EQ(image[88], 0xD4);   // mac_context
  EXPECT_EQ(image[92], 0xF0);   // mac
  // The mac starts at 92 and has 32 bytes, so 123 is its last index and holds the pattern's value
  // for i = 31.
  EXPECT_EQ(image[123], 0xF0 - 31);

  auto parsed = KeyBackup::parse(image);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(*parsed, b);
  EXPECT_EQ(parsed->serialize(), image);
}

TEST(KeyBackupFormat, ParseRejectsBadFieldsInTheirOrder) {
  struct Case {
    const char* what;
    std::function<void(KeyBackupImage&)> damage;
    std::string message;
  };
  // Each entry changes a valid image and names the exact message. Writing 0x53 over the first byte
  // turns 0x4B455942 into 0x4B455953. Flags 2 is refused with the integrity message, although
  // flags 3 parses.
  const std::vector<Case> cases = {
      {"zero magic", [](KeyBackupImage& i) { i[0] = i[1] = i[2] = i[3] = 0; },
       "invalid magic number: expected 0x4B455942, found 0x00000000"},
      {"key file magic", [](KeyBackupImage& i) { i[0] = 0x53; },
       "invalid magic number: expected 0x4B455942, found 0x4B455953"},
      {"version", [](KeyBackupImage& i) { i[4] = 0; }, "unsupported format version: 0"},
      {"cipher", [](KeyBackupImage& i) { i[16] = 2; }, "unsupported cipher: 2"},
      {"kdf", [](KeyBackupImage& i) { i[16] = 0; i[17] = 9; }, "unsupported KDF algorithm: 9"},
      {"flags", [](KeyBackupImage& i) { i[18] = 2; },
       "key file integrity check failed (HMAC mismatch)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeyBackupImage image = backup_with_every_field_set().serialize();
    c.damage(image);
    auto parsed = KeyBackup::parse(image);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), c.message);
    // The image's mac is a mere pattern that could not match, so messages such as "unsupported
    // cipher: 2" show that import refuses bad fields before it judges the MAC.
    auto imported = KeyBackup::import(image, kBackupPassphrase);
    ASSERT_FALSE(imported.has_value());
    EXPECT_EQ(imported.error().message(), c.message);
  }
}

// Keeps the expected master key beside the key file, so the tests can compare against a value that
// did not pass through the backup code.
struct BackupCase {
  const char* what;
  KeyFile key_file;
  MasterKey master;
};

// The generated file's master key is recovered from the file itself: the passphrase and the stored
// salt give the wrapping key, which unwraps it. The legacy file goes the other way and is built
// around a random master key chosen here. Checks use EXPECT because ASSERT cannot return from a
// function with a result.
std::vector<BackupCase> backup_cases() {
  std::vector<BackupCase> cases;
  auto generated = KeyFile::generate(kPassphrase, kFileId, KdfId::Argon2id, kCheapArgon2);
  EXPECT_TRUE(generated.has_value());
  auto kek = derive_kek(0, kPassphrase, generated->key_file.salt, kCheapArgon2);
  auto master = unwrap_key(kek->span(), generated->key_file.wrapped_master_key);
  EXPECT_TRUE(master.has_value());
  cases.push_back({"data-MAC key file", generated->key_file, *master});
  const MasterKey legacy_master = random_key();
  cases.push_back({"legacy key file", test::make_legacy_key_file(legacy_master), legacy_master});
  return cases;
}

TEST(KeyBackup, ExportThenImportReturnsTheMasterKeyAndCopiedFields) {
  // Every step runs for both key files, since the flags they carry must survive the export.
  for (const BackupCase& c : backup_cases()) {
    SCOPED_TRACE(c.what);
    auto image = KeyBackup::export_image(c.key_file, kPassphrase, kBackupPassphrase);
    ASSERT_TRUE(image.has_value()) << image.error().message();
    auto imported = KeyBackup::import(*image, kBackupPassphrase);
    ASSERT_TRUE(imported.has_value()) << imported.error().message();
    EXPECT_TRUE(test::same_key(imported->master_key, c.master));
    // Compares the derived keys too: import has to return what the original master key derives,
    // not just the master key.
    expect_same_keys(imported->keys, derive_database_keys(c.master.span()));
    EXPECT_EQ(imported->file_id, kFileId);
    EXPECT_EQ(imported->mac_context, 1u);
    EXPECT_EQ(imported->flags, c.key_file.flags);
    EXPECT_EQ(imported->kdf_id, 0);
    EXPECT_EQ(imported->kdf_params.param1, kCheapArgon2.param1);
    EXPECT_EQ(imported->kdf_params.param2, kCheapArgon2.param2);
    EXPECT_EQ(imported->kdf_params.param3, kCheapArgon2.param3);

    auto parsed = KeyBackup::parse(*image);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->cipher_id, 0);
    EXPECT_NE(parsed->salt, c.key_file.salt);  // a fresh salt for the backup passphrase
  }
}

TEST(KeyBackup, WrongPassphrasesAreRejected) {
  for (const BackupCase& c : backup_cases()) {
    SCOPED_TRACE(c.what);
    auto image = KeyBackup::export_image(c.key_file, kPassphrase, kBackupPassphrase);
    ASSERT_TRUE(image.has_value());
    // The backup MAC is keyed from the backup passphrase and checked first.
    auto imported = KeyBackup::import(*image, kPassphrase);
    ASSERT_FALSE(imported.has_value());
    EXPECT_EQ(imported.error().kind(), Kind::KeyFileIntegrity);

    // Export must first unlock the key file, so a wrong key file passphrase fails here, before
    // there is any image. The error depends on the key file: with flags 0 it is an integrity
    // failure, otherwise BadPassphrase.
    auto exported = KeyBackup::export_image(c.key_file, kWrongPassphrase, kBackupPassphrase);
    ASSERT_FALSE(exported.has_value());
    EXPECT_EQ(exported.error().kind(),
              c.key_file.flags == 0 ? Kind::KeyFileIntegrity : Kind::BadPassphrase);
  }
}

// Restore opens the image with the backup passphrase and locks the result under the new one; the
// key file's old passphrase is not an argument at all.
TEST(KeyBackup, RestoreBuildsAKeyFileForTheNewPassphrase) {
  const std::span<const std::uint8_t> new_passphrase = test::bytes_of("a brand new passphrase");
  for (const BackupCase& c : backup_cases()) {
    SCOPED_TRACE(c.what);
    auto image = KeyBackup::export_image(c.key_file, kPassphrase, kBackupPassphrase);
    ASSERT_TRUE(image.has_value());
    auto restored = KeyBackup::restore(*image, kBackupPassphrase, new_passphrase);
    ASSERT_TRUE(restored.has_value()) << restored.error().message();
    EXPECT_EQ(restored->file_id, kFileId);
    EXPECT_EQ(restored->flags, c.key_file.flags);
    EXPECT_EQ(restored->mac_context, 1u);
    EXPECT_NE(restored->salt, c.key_file.salt);

    // Reads the restored file back from its serialised bytes, which proves that the stored form
    // unlocks and not only the object in memory.
    const KeyFileImage file = restored->serialize();
    auto unlocked = KeyFile::read(file, new_passphrase, kFileId);
    ASSERT_TRUE(unlocked.has_value()) << unlocked.error().message();
    expect_same_keys(unlocked->keys, derive_database_keys(c.master.span()));
    // Same bytes and file id as the successful read above, so only the passphrase can cause the
    // refusal: the old one must not open the restored file.
    EXPECT_FALSE(KeyFile::read(file, kPassphrase, kFileId).has_value());

    // A good new passphrase does not help when the backup passphrase is wrong; the call fails with
    // the same error kind as import does.
    auto wrong = KeyBackup::restore(*image, kWrongPassphrase, new_passphrase);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().kind(), Kind::KeyFileIntegrity);
  }
}

}  // namespace
}  // namespace orvanta
