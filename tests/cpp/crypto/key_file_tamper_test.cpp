// Every byte of a sealed key file and key backup is protected: changing any one
// of them makes reading fail, with the error that the changed field calls for.
#include <gtest/gtest.h>

#include <cstdint>

#include "crypto/key_backup.h"
#include "crypto/key_file.h"
#include "key_file_fixture.h"

namespace orvanta {
namespace {

using test::kBackupPassphrase;
using test::kCheapArgon2;
using test::kFileId;
using test::kPassphrase;
using Kind = StorageError::Kind;


// The change applied at `offset`. The top byte of a KDF parameter gets its high
// bit flipped, which puts the parameter beyond its bound; any other byte gets
// its low bit flipped. Either way the cheap Argon2id parameters (8 KiB, 1
// pass, 1 lane) stay cheap or are rejected, so no tampered read runs long.
std::uint8_t mask_at(std::size_t offset, std::size_t params_at) {
  const bool top_param_byte =
      offset >= params_at && offset < params_at + 12 && (offset - params_at) % 4 == 3;
  return top_param_byte ? 0x80 : 0x01;
}

// Key file with flags 3 (data-MAC sealing).
Kind expected_key_file_error(std::size_t offset) {
  if (offset < 4) return Kind::InvalidKeyFileMagic;
  if (offset < 8) return Kind::UnsupportedVersion;
  if (offset < 16) return Kind::KeyFileMismatch;
  if (offset < 32) return Kind::BadPassphrase;       // salt: another KEK, no unwrap
  if (offset < 35) return Kind::BadPassphrase;       // memory cost 9, 264 or 65544 KiB
  if (offset < 44) return Kind::Io;                  // a parameter beyond its bound
  if (offset == 44) return Kind::KeyFileIntegrity;   // cipher 1 is valid, the MAC is not
  if (offset == 45) return Kind::Io;                 // PBKDF2 with 8 iterations
  if (offset < 48) return Kind::KeyFileIntegrity;    // flags 2 or 259
  if (offset < 88) return Kind::BadPassphrase;       // wrapped master key
  return Kind::KeyFileIntegrity;                     // MAC'd fields and the MAC itself
}

// Changes each byte of `sealed` in turn and expects `read` of the changed
// image to fail with `expected(offset)`. `params_at` is where the KDF
// parameters start.
template <class Image, class Read, class Expected>
void expect_every_byte_detected(const Image& sealed, std::size_t params_at, Read read,
                                Expected expected) {
  ASSERT_TRUE(read(sealed).has_value());
  for (std::size_t offset = 0; offset < sealed.size(); ++offset) {
    SCOPED_TRACE(offset);
    Image tampered = sealed;
    tampered[offset] ^= mask_at(offset, params_at);
    auto r = read(tampered);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), expected(offset)) << r.error().debug();
  }
}

auto read_key_file = [](const KeyFileImage& image) {
  return KeyFile::read(image, kPassphrase, kFileId);
};

TEST(KeyFileTamper, EveryByteOfADataMacKeyFileIsDetected) {
  expect_every_byte_detected(test::generate_cheap_key_file().serialize(), 32, read_key_file,
                             expected_key_file_error);
}

TEST(KeyFileTamper, EveryByteOfALegacyKeyFileIsDetected) {
  const MasterKey master = random_key();
  // The legacy MAC is checked before the unwrap, so salt and wrapped key
  // changes show as integrity failures; flags 0 ^ 1 = 1 switches to data-MAC
  // mode, whose MAC key is another.
  expect_every_byte_detected(test::make_legacy_key_file(master).serialize(), 32, read_key_file,
                             [](std::size_t offset) {
                               const Kind expected = expected_key_file_error(offset);
                               return expected == Kind::BadPassphrase ? Kind::KeyFileIntegrity
                                                                      : expected;
                             });
}

Kind expected_backup_error(std::size_t offset) {
  if (offset < 4) return Kind::InvalidMagic;
  if (offset < 8) return Kind::UnsupportedVersion;
  if (offset == 17) return Kind::Io;                 // PBKDF2 with 8 iterations
  if (offset >= 23 && offset < 32) return Kind::Io;  // a parameter beyond its bound
  return Kind::KeyFileIntegrity;                     // everything else fails the MAC
}

TEST(KeyFileTamper, EveryByteOfAKeyBackupIsDetected) {
  const KeyFile key_file = test::generate_cheap_key_file();
  auto exported = KeyBackup::export_image(key_file, kPassphrase, kBackupPassphrase);
  ASSERT_TRUE(exported.has_value()) << exported.error().message();
  expect_every_byte_detected(
      *exported, 20,
      [](const KeyBackupImage& image) { return KeyBackup::import(image, kBackupPassphrase); },
      expected_backup_error);
}

}  // namespace
}  // namespace orvanta
