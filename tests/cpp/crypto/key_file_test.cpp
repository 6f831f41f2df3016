/*
 * Pins the byte layout of a key file, the order in which its checks run, and the error that each
 * stage returns. A read parses the image, compares the file id, derives the KEK from the
 * passphrase, and then unwraps the master key and verifies the MAC. The last two steps swap places
 * between the modes: a legacy file (flags 0) has its MAC checked under the KEK first, while a
 * data-MAC file (flags 1 or 3) must be unwrapped first, because its MAC key comes from the master
 * key. The remaining tests reseal files and check that the same passphrase or KEK still opens
 * them.
 */
#include "crypto/key_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "key_file_fixture.h"
#include "test_vectors.h"

namespace orvanta {
namespace {

using test::expect_same_keys;
using test::kCheapArgon2;
using test::kFileId;
using test::kPassphrase;
using test::kWrongPassphrase;
using Kind = StorageError::Kind;

// Gives the fields recognisable byte patterns, so that a swapped field or a wrong byte order shows
// in the image. The ids and flags are limited to values `parse` accepts. The MAC is invented, so
// the result suits `serialize` and `parse` but not `read`.
KeyFile key_file_with_every_field_set() {
  KeyFile kf;
  kf.file_id = 0x0102030405060708ull;
  for (std::size_t i = 0; i < kf.salt.size(); ++i) kf.salt[i] = static_cast<std::uint8_t>(0x10 + i);
  kf.kdf_param1 = 0xA1A2A3A4;
  kf.kdf_param2 = 0xB1B2B3B4;
  kf.kdf_param3 = 0xC1C2C3C4;
  kf.cipher_id = 1;
  kf.kdf_id = 1;
  kf.flags = 1;
  for (std::size_t i = 0; i < 40; ++i) {
    kf.wrapped_master_key[i] = static_cast<std::uint8_t>(0x40 + i);
    kf.reserved_key[i] = static_cast<std::uint8_t>(0x80 + i);
  }
  kf.mac_context = 0xD1D2D3D4;
  kf.reserved_context = 0xE1E2E3E4;
  kf.reserved_flag = 1;
  for (std::size_t i = 0; i < 32; ++i) kf.mac[i] = static_cast<std::uint8_t>(0xF0 - i);
  return kf;
}

TEST(KeyFileFormat, SerialiseAndParseRoundTripEveryField) {
  const KeyFile kf = key_file_with_every_field_set();
  const KeyFileImage image = kf.serialize();

  EXPECT_EQ(std::string(image.begin(), image.begin() + 4), "SYEK");
  EXPECT_EQ(image[4], 1);                     // version
  EXPECT_EQ(image[8], 0x08);                  // file_id, little-endian
  EXPECT_EQ(image[15], 0x01);
  EXPECT_EQ(image[16], 0x10);                 // salt
  // Integers are stored lowest byte first: 0xA1A2A3A4 begins with 0xA4 at offset 32. The three
  // parameters take four bytes each, so the last one ends at offset 43 with its top byte, 0xC1.
  EXPECT_EQ(image[32], 0xA4);                 // kdf_param1
  EXPECT_EQ(image[43], 0xC1);                 // kdf_param3, last byte
  EXPECT_EQ(image[44], 1);                    // cipher_id
  EXPECT_EQ(image[45], 1);                    // kdf_id
  EXPECT_EQ(image[46], 1);                    // flags
  EXPECT_EQ(image[48], 0x40);                 // wrapped master key
  EXPECT_EQ(image[88], 0xD4);                 // mac_context
  EXPECT_EQ(image[92], 0x80);                 // reserved_key
  EXPECT_EQ(image[132], 0xE4);                // reserved_context
  EXPECT_EQ(image[136], 1);                   // reserved_flag
  // The OR is zero only if all three padding bytes are zero; `parse` rejects other values there.
  EXPECT_EQ(image[137] | image[138] | image[139], 0);
  EXPECT_EQ(image[140], 0xF0);                // mac
  // The MAC fills offsets 140 to 171, which are the last 32 bytes. Its pattern counts down, so
  // byte 31 is 0xF0 - 31 = 0xD1.
  EXPECT_EQ(image[171], 0xF0 - 31);

  auto parsed = KeyFile::parse(image);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(*parsed, kf);
  // Serialising again shows that parsing lost nothing, even if the equality above were to skip a
  // field.
  EXPECT_EQ(parsed->serialize(), image);
}

// One way of damaging a valid image and the error `parse` must give for it. `damage` edits the
// serialised bytes because some cases, such as the padding at 137 to 139, have no field to set.
struct ParseReject {
  const char* what;
  std::function<void(KeyFileImage&)> damage;
  StorageError expected;
};

TEST(KeyFileFormat, ParseRejectsBadFieldsInTheirOrder) {
  // A "before" case damages two fields at once and expects the error of the one checked first.
  // Together they fix the order magic, version, cipher, KDF, flags. In the case expecting version
  // 257, byte 4 keeps its 1 and byte 5 becomes 1, giving 1 + 256.
  const std::vector<ParseReject> cases = {
      {"magic", [](KeyFileImage& i) { i[0] = 0; }, StorageError::InvalidKeyFileMagic{}},
      {"magic before version", [](KeyFileImage& i) { i[3] = 0; i[4] = 2; },
       StorageError::InvalidKeyFileMagic{}},
      {"version", [](KeyFileImage& i) { i[4] = 2; }, StorageError::UnsupportedVersion{2}},
      {"version before cipher", [](KeyFileImage& i) { i[5] = 1; i[44] = 9; },
       StorageError::UnsupportedVersion{257}},
      {"cipher", [](KeyFileImage& i) { i[44] = 2; }, StorageError::UnsupportedCipher{2}},
      {"cipher before kdf", [](KeyFileImage& i) { i[44] = 255; i[45] = 2; },
       StorageError::UnsupportedCipher{255}},
      {"kdf", [](KeyFileImage& i) { i[45] = 2; }, StorageError::UnsupportedKdf{2}},
      {"kdf before flags", [](KeyFileImage& i) { i[45] = 3; i[46] = 2; },
       StorageError::UnsupportedKdf{3}},
      {"flags 2", [](KeyFileImage& i) { i[46] = 2; }, StorageError::KeyFileIntegrity{}},
      {"flags 4", [](KeyFileImage& i) { i[46] = 4; }, StorageError::KeyFileIntegrity{}},
      {"flags high byte", [](KeyFileImage& i) { i[47] = 1; }, StorageError::KeyFileIntegrity{}},
      {"reserved_flag", [](KeyFileImage& i) { i[136] = 2; }, StorageError::KeyFileIntegrity{}},
      {"reserved 137", [](KeyFileImage& i) { i[137] = 1; }, StorageError::KeyFileIntegrity{}},
      {"reserved 139", [](KeyFileImage& i) { i[139] = 0x80; }, StorageError::KeyFileIntegrity{}},
  };
  // The base image must parse by itself, so that each rejection comes from the damage alone. Its
  // invented MAC does not matter, since `parse` does not verify it.
  KeyFile valid = key_file_with_every_field_set();
  valid.cipher_id = 0;
  valid.kdf_id = 0;
  valid.flags = 3;
  for (const ParseReject& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh image for each case, so that damage does not carry over to the next.
    KeyFileImage image = valid.serialize();
    c.damage(image);
    auto parsed = KeyFile::parse(image);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().debug(), c.expected.debug());
  }
}

TEST(KeyFileRead, ChecksFormatAndFileIdBeforeDerivingAnyKey) {
  // Parameters the KDF would reject: reaching it would give an Io error instead.
  KeyFile kf = test::generate_cheap_key_file();
  kf.kdf_param1 = 0;
  KeyFile flags_two = kf;
  // Flags 2 is refused by the format check. The memory cost is still 0, so an Io error here would
  // mean that the KDF had run first.
  flags_two.flags = 2;
  auto r = KeyFile::read(flags_two.serialize(), kPassphrase, kFileId);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::KeyFileIntegrity);

  // The format is valid now and only the id differs, which puts the id check before the KDF as
  // well.
  r = KeyFile::read(kf.serialize(), kPassphrase, kFileId + 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::KeyFileMismatch);
  EXPECT_EQ(r.error().message(), "key file does not match data file (file_id mismatch)");

  // With the right format and id the KDF is reached and refuses the memory cost. This shows that
  // the two errors above really did come earlier.
  r = KeyFile::read(kf.serialize(), kPassphrase, kFileId);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "I/O error: memory cost is too small");
}

TEST(KeyFile, GeneratedFileReadsBackWithItsPassphraseAndFileId) {
  auto generated = KeyFile::generate(kPassphrase, kFileId, KdfId::Argon2id, kCheapArgon2);
  ASSERT_TRUE(generated.has_value()) << generated.error().message();
  const KeyFile& kf = generated->key_file;
  // The values every newly generated file starts with: data-MAC sealing (flags 3), cipher 0, and
  // zeros in the reserved fields. The three KDF parameters are those of `kCheapArgon2`, in order.
  EXPECT_EQ(kf.magic, kKeyFileMagic);
  EXPECT_EQ(kf.version, 1u);
  EXPECT_EQ(kf.file_id, kFileId);
  EXPECT_EQ(kf.flags, 3);
  EXPECT_EQ(kf.mac_context, 1u);
  EXPECT_EQ(kf.cipher_id, 0);
  EXPECT_EQ(kf.kdf_id, 0);
  EXPECT_EQ(kf.kdf_param1, 8u);
  EXPECT_EQ(kf.kdf_param2, 1u);
  EXPECT_EQ(kf.kdf_param3, 1u);
  EXPECT_EQ(kf.reserved_key, (std::array<std::uint8_t, 40>{}));
  EXPECT_EQ(kf.reserved_context, 0u);
  EXPECT_EQ(kf.reserved_flag, 0);

  const KeyFileImage image = kf.serialize();
  // Unlocking has to recover the keys from the image and passphrase alone, and they must equal
  // those `generate` returned directly.
  auto unlocked = KeyFile::read(image, kPassphrase, kFileId);
  ASSERT_TRUE(unlocked.has_value()) << unlocked.error().message();
  EXPECT_EQ(unlocked->key_file, kf);
  expect_same_keys(unlocked->keys, generated->keys);
  EXPECT_TRUE(test::same_key(unlocked->region_store_keys.encryption_key,
                             generated->region_store_keys.encryption_key));
  EXPECT_TRUE(test::same_key(unlocked->region_store_keys.mac_key,
                             generated->region_store_keys.mac_key));

  // The keys are those of the master key wrapped (RFC 3394) under the KEK.
  auto kek = derive_kek(0, kPassphrase, kf.salt, kf.kdf_params());
  ASSERT_TRUE(kek.has_value());
  // Repeats by hand what `read` does, from passphrase to KEK to master key to database keys, so an
  // error shared by `generate` and `read` would show here.
  auto master = unwrap_key(kek->span(), kf.wrapped_master_key);
  ASSERT_TRUE(master.has_value());
  expect_same_keys(derive_database_keys(master->span()), generated->keys);
  KeyMaterial64 region = derive_region_store_keys(master->span());
  EXPECT_TRUE(test::same_key(region.encryption_key, generated->region_store_keys.encryption_key));

  auto wrong_id = KeyFile::read(image, kPassphrase, kFileId ^ 1);
  ASSERT_FALSE(wrong_id.has_value());
  EXPECT_EQ(wrong_id.error().kind(), Kind::KeyFileMismatch);
}

TEST(KeyFile, EachGenerationDrawsItsOwnSaltAndMasterKey) {
  const KeyFile a = test::generate_cheap_key_file();
  const KeyFile b = test::generate_cheap_key_file();
  // Equal salts would give one passphrase the same KEK in both files. The wrap adds no randomness
  // of its own, so different wrapped bytes come from a different KEK, a different master key or
  // both.
  EXPECT_NE(a.salt, b.salt);
  EXPECT_NE(a.wrapped_master_key, b.wrapped_master_key);
}

TEST(KeyFile, GenerateReturnsTheKdfRejectionUnchanged) {
  // For PBKDF2 the first parameter is the iteration count. 1000 is under the minimum of 600000,
  // and the KDF's own message must reach the caller.
  auto generated = KeyFile::generate(kPassphrase, kFileId, KdfId::Pbkdf2, {1000, 0, 0});
  ASSERT_FALSE(generated.has_value());
  EXPECT_EQ(generated.error().message(),
            "I/O error: PBKDF2 iterations too low: 1000 (minimum 600000)");
}

TEST(KeyFile, WrongPassphraseIsBadPassphraseForDataMacAndIntegrityForLegacy) {
  const KeyFile data_mac = test::generate_cheap_key_file();
  auto r = KeyFile::read(data_mac.serialize(), kWrongPassphrase, kFileId);
  ASSERT_FALSE(r.has_value());
  // The MAC key of this file can only be derived once the master key is unwrapped. A wrong KEK
  // therefore fails at the unwrap, before any MAC is compared.
  EXPECT_EQ(r.error().kind(), Kind::BadPassphrase);
  EXPECT_EQ(r.error().message(), "incorrect passphrase or wrong key file");

  const MasterKey master = random_key();
  const KeyFile legacy = test::make_legacy_key_file(master);
  EXPECT_EQ(legacy.flags, 0);
  auto ok = KeyFile::read(legacy.serialize(), kPassphrase, kFileId);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  expect_same_keys(ok->keys, derive_database_keys(master.span()));

  r = KeyFile::read(legacy.serialize(), kWrongPassphrase, kFileId);
  ASSERT_FALSE(r.has_value());
  // Here the MAC is keyed from the KEK and checked before the unwrap, so a wrong passphrase looks
  // the same as a damaged file.
  EXPECT_EQ(r.error().kind(), Kind::KeyFileIntegrity);
  EXPECT_EQ(r.error().message(), "key file integrity check failed (HMAC mismatch)");
}

// `unlock` takes a KEK that is already derived and does not run the KDF. It must give the same two
// errors as `read`: integrity for flags 0, bad passphrase for the data-MAC file.
TEST(KeyFile, UnlockTellsWhetherAKekOpensTheFile) {
  const KeyFile data_mac = test::generate_cheap_key_file();
  const MasterKey master = random_key();
  const KeyFile legacy = test::make_legacy_key_file(master);
  for (const KeyFile* kf : {&data_mac, &legacy}) {
    auto kek = derive_kek(0, kPassphrase, kf->salt, kf->kdf_params());
    auto wrong = derive_kek(0, kWrongPassphrase, kf->salt, kf->kdf_params());
    ASSERT_TRUE(kek.has_value() && wrong.has_value());
    EXPECT_TRUE(kf->unlock(kek->span()).has_value());
    auto r = kf->unlock(wrong->span());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), kf->flags == 0 ? Kind::KeyFileIntegrity : Kind::BadPassphrase);
  }
}

TEST(KeyFile, CipherIdOneReadsNormallyAndAnyResealWritesZero) {
  auto generated = KeyFile::generate(kPassphrase, kFileId, KdfId::Argon2id, kCheapArgon2);
  ASSERT_TRUE(generated.has_value());
  const SecretKey32 data_mac_key = derive_keyfile_mac_key(generated->keys.mac_key.span());
  KeyFile kf = generated->key_file;
  kf.cipher_id = 1;
  // The MAC covers `cipher_id`, so it has to be computed again after the change. The image passed
  // in still carries the old MAC; those bytes cannot count towards the result, or the read below
  // could not reproduce it.
  kf.mac = compute_keyfile_mac(data_mac_key.span(), kf.serialize());
  ASSERT_TRUE(KeyFile::read(kf.serialize(), kPassphrase, kFileId).has_value());

  auto kek = derive_kek(0, kPassphrase, kf.salt, kf.kdf_params());
  // `seal` needs the KEK because it gets the MAC key by unwrapping the master key. It returns a
  // new file and leaves `kf` with cipher 1, so `reseal_mac` below starts from the same input.
  auto sealed = kf.seal(kek->span());
  ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
  EXPECT_EQ(sealed->cipher_id, 0);
  EXPECT_TRUE(KeyFile::read(sealed->serialize(), kPassphrase, kFileId).has_value());

  const KeyFile resealed = kf.reseal_mac(data_mac_key.span());
  EXPECT_EQ(resealed.cipher_id, 0);
  // Sealing with the KEK and resealing with the data-MAC key give identical files. Neither draws a
  // new salt or wraps the master key again.
  EXPECT_EQ(resealed, *sealed);
  EXPECT_TRUE(resealed.verify_data_mac(data_mac_key.span()).has_value());
}

TEST(KeyFile, SealWithAKekThatDoesNotUnwrapIsIntegrityFailure) {
  const KeyFile kf = test::generate_cheap_key_file();
  auto wrong = derive_kek(0, kWrongPassphrase, kf.salt, kf.kdf_params());
  auto sealed = kf.seal(wrong->span());
  ASSERT_FALSE(sealed.has_value());
  // `read` reports the same wrong KEK as a bad passphrase, but `seal` reports an integrity
  // failure. Callers that tell the two apart depend on this difference.
  EXPECT_EQ(sealed.error().kind(), Kind::KeyFileIntegrity);
}

TEST(KeyFile, VerifyDataMacAcceptsOnlyTheDataMacKey) {
  auto generated = KeyFile::generate(kPassphrase, kFileId, KdfId::Argon2id, kCheapArgon2);
  ASSERT_TRUE(generated.has_value());
  const SecretKey32 right = derive_keyfile_mac_key(generated->keys.mac_key.span());
  EXPECT_TRUE(generated->key_file.verify_data_mac(right.span()).has_value());
  // The page MAC key itself is not the key-file MAC key.
  auto r = generated->key_file.verify_data_mac(generated->keys.mac_key.span());
  // The key-file MAC key is derived from the page MAC key with a label of its own, so the parent
  // key must not verify in its place.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::KeyFileIntegrity);
}

TEST(KeyFile, SetFlagsAndResealTurnsALegacyFileIntoADataMacFile) {
  const MasterKey master = random_key();
  const KeyFile legacy = test::make_legacy_key_file(master);
  const DatabaseKeys keys = derive_database_keys(master.span());
  const SecretKey32 data_mac_key = derive_keyfile_mac_key(keys.mac_key.span());

  for (std::uint16_t bits : {std::uint16_t{1}, std::uint16_t{3}}) {
    SCOPED_TRACE(bits);
    // The upgrade needs only the data-MAC key, not the passphrase or KEK. The salt and wrapped
    // master key stay valid, so the old passphrase still opens the file and gives the same keys.
    const KeyFile upgraded = legacy.set_flags_and_reseal(data_mac_key.span(), bits);
    EXPECT_EQ(upgraded.flags, bits);
    auto ok = KeyFile::read(upgraded.serialize(), kPassphrase, kFileId);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    expect_same_keys(ok->keys, keys);
    // Now a wrong passphrase fails at the unwrap, as for any data-MAC file.
    auto r = KeyFile::read(upgraded.serialize(), kWrongPassphrase, kFileId);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::BadPassphrase);
  }
}

TEST(KeyFile, CreateRejectsFlagsOutsideZeroOneThree) {
  const SecretKey32 kek = random_key();
  const SecretKey32 mac_key = random_key();
  // The accepted flags form an exact list, not a bit mask: 7 contains the bits of 3 and is still
  // refused, and 2 is refused because it lacks bit 0.
  for (std::uint16_t flags : {std::uint16_t{2}, std::uint16_t{4}, std::uint16_t{7}}) {
    auto kf = KeyFile::create(kFileId, KdfSalt{}, 0, kCheapArgon2, flags, WrappedKey{}, 1,
                              kek.span(), mac_key.span());
    ASSERT_FALSE(kf.has_value());
    EXPECT_EQ(kf.error().kind(), Kind::KeyFileIntegrity);
  }
}

// A key file built around the shared key-wrap vectors opens with the vector's
// KEK: the wrapped master key is the standard RFC 3394 wrap.
TEST(KeyFile, HoldsStandardKeyWrapOfTheMasterKey) {
  const test::Json vectors = test::load_vectors("crypto.json");
  ASSERT_FALSE(vectors["aes256_key_wrap"].items.empty());
  for (const test::Json& v : vectors["aes256_key_wrap"].items) {
    const auto kek_bytes = test::from_hex(v["kek"].text);
    const auto key_bytes = test::from_hex(v["key"].text);
    const auto wrapped_bytes = test::from_hex(v["wrapped"].text);
    // The fixed-size span reads 32 bytes whatever the vector's length, so each `kek` and `key`
    // must have at least that many.
    const SecretKey32 kek{std::span<const std::uint8_t, 32>(kek_bytes.data(), 32)};
    const MasterKey master{std::span<const std::uint8_t, 32>(key_bytes.data(), 32)};
    WrappedKey wrapped{};
    // `wrapped` has room for 40 bytes, a 32-byte key plus the 8 bytes the wrap adds, so the vector
    // must not be longer.
    std::copy(wrapped_bytes.begin(), wrapped_bytes.end(), wrapped.begin());

    const DatabaseKeys keys = derive_database_keys(master.span());
    // The KEK is passed in directly, so the salt and KDF parameters are only stored here and no
    // passphrase is involved.
    auto kf = KeyFile::create(kFileId, KdfSalt{}, 0, kCheapArgon2, 3, wrapped, 1, kek.span(),
                              keys.mac_key.span());
    ASSERT_TRUE(kf.has_value());
    EXPECT_TRUE(kf->unlock(kek.span()).has_value());
    auto sealed = kf->seal(kek.span());
    ASSERT_TRUE(sealed.has_value());
    // `create` is handed the page MAC key, while `seal` has to recover it by unwrapping the
    // vector. Equal MACs show that both reach the same key.
    EXPECT_EQ(sealed->mac, kf->mac);
  }
}

}  // namespace
}  // namespace orvanta
