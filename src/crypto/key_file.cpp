/*
 * Builds, checks and reseals the key file that holds a database's wrapped master key. Each MAC is
 * computed by mac_under over the serialised fields, and flag bit 0 decides where its key comes
 * from. With the bit clear it derives from the KEK, so the MAC can be checked before the unwrap;
 * with it set it derives from the master key, so the unwrap has to come first. generate and read
 * return the derived database keys with the file, and the resealing methods leave the original
 * alone and return a changed copy.
 */
#include "crypto/key_file.h"

#include <array>

#include "common/byte_cursor.h"
#include "crypto/key_derivation.h"
#include "crypto/random.h"

namespace orvanta {
namespace {

// Bytes 137..139 of the image: reserved, always zero.
constexpr std::size_t kReservedSize = 3;
static_assert(kKeyFileMacCovered + sizeof(MacTag) == kKeyFileImageSize);

// The image includes the current mac field, but only the 140 bytes before it are covered, so a
// stale tag need not be cleared before resealing.
MacTag mac_under(const KeyFile& key_file, KeyView key) {
  return compute_keyfile_mac(key, key_file.serialize());
}

bool mac_matches(const KeyFile& key_file, KeyView key) {
  const MacTag expected = mac_under(key_file, key);
  return constant_time_eq32(key_file.mac, expected);
}

// Unwraps the master key, reporting a failure as `on_failure`.
Result<MasterKey, StorageError> unwrap_master(const KeyFile& key_file, KeyView kek,
                                              StorageError on_failure) {
  // The same failure means different things to callers: read and unlock blame the passphrase,
  // while seal reports KeyFileIntegrity.
  auto master = unwrap_key(kek, key_file.wrapped_master_key);
  if (!master) return std::unexpected(std::move(on_failure));
  return std::move(*master);
}

// Two steps from the master key: its page MAC key is the parent, and the key-file label gives the
// final key.
SecretKey32 data_mac_key_from(const DatabaseKeys& keys) {
  return derive_keyfile_mac_key(keys.mac_key.span());
}

}  // namespace

KeyFileImage KeyFile::serialize() const noexcept {
  KeyFileImage image{};
  ByteWriter w(image);
  w.u32(magic);
  w.u32(version);
  w.u64(file_id);
  w.bytes(salt);
  w.u32(kdf_param1);
  w.u32(kdf_param2);
  w.u32(kdf_param3);
  w.u8(cipher_id);
  w.u8(kdf_id);
  w.u16(flags);
  w.bytes(wrapped_master_key);
  w.u32(mac_context);
  w.bytes(reserved_key);
  w.u32(reserved_context);
  w.u8(reserved_flag);
  // The image starts zeroed, so the skipped bytes are zero and enter the MAC as zeros.
  w.skip(kReservedSize);
  w.bytes(mac);
  return image;
}

Result<KeyFile, StorageError> KeyFile::parse(
    std::span<const std::uint8_t, kKeyFileImageSize> image) {
  ByteReader r(image);
  KeyFile kf;
  kf.magic = r.u32();
  kf.version = r.u32();
  kf.file_id = r.u64();
  r.bytes(kf.salt);
  kf.kdf_param1 = r.u32();
  kf.kdf_param2 = r.u32();
  kf.kdf_param3 = r.u32();
  kf.cipher_id = r.u8();
  kf.kdf_id = r.u8();
  kf.flags = r.u16();
  r.bytes(kf.wrapped_master_key);
  kf.mac_context = r.u32();
  r.bytes(kf.reserved_key);
  kf.reserved_context = r.u32();
  kf.reserved_flag = r.u8();
  // These three bytes have no field in KeyFile. Refusing nonzero values below is what lets
  // serialize() write zeros and still reproduce the parsed image, and with it the MAC input.
  std::array<std::uint8_t, kReservedSize> reserved{};
  r.bytes(reserved);
  r.bytes(kf.mac);

  if (kf.magic != kKeyFileMagic) return std::unexpected(StorageError::InvalidKeyFileMagic{});
  ORV_CHECK(check_key_image_fields(kf.version, kf.cipher_id, kf.kdf_id, kf.flags));
  if (kf.reserved_flag > 1) return std::unexpected(StorageError::KeyFileIntegrity{});
  for (std::uint8_t b : reserved) {
    if (b != 0) return std::unexpected(StorageError::KeyFileIntegrity{});
  }
  return kf;
}

Result<GeneratedKeyFile, StorageError> KeyFile::generate(std::span<const std::uint8_t> passphrase,
                                                         std::uint64_t file_id, KdfId kdf_id,
                                                         KdfParams params) {
  const KdfSalt salt = generate_salt();
  const MasterKey master = random_key();
  const SecretKey32 kek =
      ORV_TRY(derive_kek(static_cast<std::uint8_t>(kdf_id), passphrase, salt, params));

  // The keys are derived first with an empty key file in place, because create needs
  // out.keys.mac_key to seal the real one.
  GeneratedKeyFile out{KeyFile{}, derive_database_keys(master.span()),
                       derive_region_store_keys(master.span())};
  out.key_file = ORV_TRY(create(file_id, salt, static_cast<std::uint8_t>(kdf_id), params,
                                kKeyFileNewFlags, wrap_key(kek.span(), master.span()),
                                kKeyFileMacContext, kek.span(), out.keys.mac_key.span()));
  return out;
}

Result<UnlockedKeyFile, StorageError> KeyFile::read(
    std::span<const std::uint8_t, kKeyFileImageSize> image,
    std::span<const std::uint8_t> passphrase, std::uint64_t expected_file_id) {
  const KeyFile kf = ORV_TRY(parse(image));
  // Comparing ids before the costly key derivation reports a file from another database as such,
  // whatever the passphrase. The id itself is authenticated later by the MAC.
  if (kf.file_id != expected_file_id) return std::unexpected(StorageError::KeyFileMismatch{});
  const SecretKey32 kek = ORV_TRY(derive_kek(kf.kdf_id, passphrase, kf.salt, kf.kdf_params()));

  // A legacy MAC is keyed from the KEK and is checked before the unwrap.
  if (!kf.data_mac_sealed()) ORV_CHECK(kf.unlock(kek.span()));
  const MasterKey master =
      ORV_TRY(unwrap_master(kf, kek.span(), StorageError::BadPassphrase{}));
  UnlockedKeyFile out{kf, derive_database_keys(master.span()),
                      derive_region_store_keys(master.span())};
  // The unwrap vouches for the master key alone. This check covers the remaining fields, such as
  // flags and mac_context, before any derived key is returned.
  if (kf.data_mac_sealed()) ORV_CHECK(kf.verify_data_mac(data_mac_key_from(out.keys).span()));
  return out;
}

Result<KeyFile, StorageError> KeyFile::create(std::uint64_t file_id, const KdfSalt& salt,
                                              std::uint8_t kdf_id, KdfParams params,
                                              std::uint16_t flags, const WrappedKey& wrapped,
                                              std::uint32_t mac_context, KeyView kek,
                                              KeyView mac_key) {
  // Flags of 2 are refused here: bit 1 needs bit 0, and parse would reject the resulting image.
  if (!key_file_flags_valid(flags)) return std::unexpected(StorageError::KeyFileIntegrity{});
  KeyFile kf;
  kf.file_id = file_id;
  kf.salt = salt;
  kf.kdf_param1 = params.param1;
  kf.kdf_param2 = params.param2;
  kf.kdf_param3 = params.param3;
  kf.kdf_id = kdf_id;
  kf.flags = flags;
  kf.wrapped_master_key = wrapped;
  kf.mac_context = mac_context;
  // With bit 0 set, the given mac_key saves the unwrap that seal would do. It must belong to the
  // master key inside `wrapped`, or read will fail on the MAC.
  if (!kf.data_mac_sealed()) return kf.seal(kek);
  kf.mac = mac_under(kf, derive_keyfile_mac_key(mac_key).span());
  return kf;
}

Result<void, StorageError> check_key_image_fields(std::uint32_t version, std::uint8_t cipher_id,
                                                  std::uint8_t kdf_id, std::uint16_t flags) {
  // The first failing check decides the error: version 2 with cipher_id 5 is UnsupportedVersion.
  if (version != kKeyFileVersion) return std::unexpected(StorageError::UnsupportedVersion{version});
  if (cipher_id > 1) return std::unexpected(StorageError::UnsupportedCipher{cipher_id});
  if (kdf_id > 1) return std::unexpected(StorageError::UnsupportedKdf{kdf_id});
  if (!key_file_flags_valid(flags)) return std::unexpected(StorageError::KeyFileIntegrity{});
  return {};
}

Result<void, StorageError> KeyFile::unlock(KeyView kek) const {
  // In this mode success rests on the MAC alone; the master key is not unwrapped.
  if (!data_mac_sealed()) {
    if (!mac_matches(*this, derive_legacy_keyfile_mac_key(kek).span())) {
      return std::unexpected(StorageError::KeyFileIntegrity{});
    }
    return {};
  }
  const MasterKey master = ORV_TRY(unwrap_master(*this, kek, StorageError::BadPassphrase{}));
  const DatabaseKeys keys = derive_database_keys(master.span());
  return verify_data_mac(data_mac_key_from(keys).span());
}

// Does not wrap anything: wrapped_master_key must already be under `kek` when this is called.
Result<KeyFile, StorageError> KeyFile::seal(KeyView kek) const {
  KeyFile kf = *this;
  // Set before the MAC is computed, since the MAC covers this byte.
  kf.cipher_id = 0;
  if (!kf.data_mac_sealed()) {
    kf.mac = mac_under(kf, derive_legacy_keyfile_mac_key(kek).span());
    return kf;
  }
  // The master key is needed only to reach the MAC key, and is dropped on return.
  const MasterKey master = ORV_TRY(unwrap_master(kf, kek, StorageError::KeyFileIntegrity{}));
  const DatabaseKeys keys = derive_database_keys(master.span());
  kf.mac = mac_under(kf, data_mac_key_from(keys).span());
  return kf;
}

// Expects the finished key from derive_keyfile_mac_key, not DatabaseKeys::mac_key. Flags and
// wrapped key stay as they are, so the passphrase still opens the file.
KeyFile KeyFile::reseal_mac(KeyView data_mac_key) const {
  KeyFile kf = *this;
  kf.cipher_id = 0;
  kf.mac = mac_under(kf, data_mac_key);
  return kf;
}

// Flags are only ever added. From 0, `bits` of 2 gives (2 & 3) | 1 = 3 and `bits` of 0 gives 1; a
// file at 3 stays at 3, and bits above the lowest two are masked off.
KeyFile KeyFile::set_flags_and_reseal(KeyView data_mac_key, std::uint16_t bits) const {
  KeyFile kf = *this;
  // Bit 1 is only valid beside bit 0, so bit 0 is always gained.
  kf.flags |= static_cast<std::uint16_t>((bits & kKeyFileNewFlags) | kKeyFileFlagDataMac);
  return kf.reseal_mac(data_mac_key);
}

// Does not consult the flags, so callers pick this check only for a data-MAC key file; a legacy
// MAC does not match under this key.
Result<void, StorageError> KeyFile::verify_data_mac(KeyView data_mac_key) const {
  if (!mac_matches(*this, data_mac_key)) return std::unexpected(StorageError::KeyFileIntegrity{});
  return {};
}

}  // namespace orvanta
