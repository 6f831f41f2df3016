#include "crypto/key_file.h"

#include <algorithm>

#include "common/endian.h"
#include "crypto/key_derivation.h"
#include "crypto/random.h"

namespace orvanta {
namespace {

// Field offsets of the key file image (see the table in key_file.h).
constexpr std::size_t kMagicAt = 0;
constexpr std::size_t kVersionAt = 4;
constexpr std::size_t kFileIdAt = 8;
constexpr std::size_t kSaltAt = 16;
constexpr std::size_t kParam1At = 32;
constexpr std::size_t kParam2At = 36;
constexpr std::size_t kParam3At = 40;
constexpr std::size_t kCipherIdAt = 44;
constexpr std::size_t kKdfIdAt = 45;
constexpr std::size_t kFlagsAt = 46;
constexpr std::size_t kWrappedAt = 48;
constexpr std::size_t kMacContextAt = 88;
constexpr std::size_t kReservedKeyAt = 92;
constexpr std::size_t kReservedContextAt = 132;
constexpr std::size_t kReservedFlagAt = 136;
constexpr std::size_t kReservedAt = 137;
constexpr std::size_t kReservedSize = 3;
constexpr std::size_t kMacAt = kKeyFileMacCovered;
static_assert(kMacAt + 32 == kKeyFileImageSize);
static_assert(kReservedAt + kReservedSize == kMacAt);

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
  auto master = unwrap_key(kek, key_file.wrapped_master_key);
  if (!master) return std::unexpected(std::move(on_failure));
  return std::move(*master);
}

SecretKey32 data_mac_key_from(const DatabaseKeys& keys) {
  return derive_keyfile_mac_key(keys.mac_key.span());
}

}  // namespace

KeyFileImage KeyFile::serialize() const noexcept {
  KeyFileImage image{};
  std::uint8_t* p = image.data();
  store_u32_le(p + kMagicAt, magic);
  store_u32_le(p + kVersionAt, version);
  store_u64_le(p + kFileIdAt, file_id);
  std::copy(salt.begin(), salt.end(), p + kSaltAt);
  store_u32_le(p + kParam1At, kdf_param1);
  store_u32_le(p + kParam2At, kdf_param2);
  store_u32_le(p + kParam3At, kdf_param3);
  p[kCipherIdAt] = cipher_id;
  p[kKdfIdAt] = kdf_id;
  store_u16_le(p + kFlagsAt, flags);
  std::copy(wrapped_master_key.begin(), wrapped_master_key.end(), p + kWrappedAt);
  store_u32_le(p + kMacContextAt, mac_context);
  std::copy(reserved_key.begin(), reserved_key.end(), p + kReservedKeyAt);
  store_u32_le(p + kReservedContextAt, reserved_context);
  p[kReservedFlagAt] = reserved_flag;
  std::copy(mac.begin(), mac.end(), p + kMacAt);
  return image;
}

Result<KeyFile, StorageError> KeyFile::parse(
    std::span<const std::uint8_t, kKeyFileImageSize> image) {
  const std::uint8_t* p = image.data();
  KeyFile kf;
  kf.magic = load_u32_le(p + kMagicAt);
  if (kf.magic != kKeyFileMagic) return std::unexpected(StorageError::InvalidKeyFileMagic{});
  kf.version = load_u32_le(p + kVersionAt);
  if (kf.version != kKeyFileVersion) {
    return std::unexpected(StorageError::UnsupportedVersion{kf.version});
  }
  kf.cipher_id = p[kCipherIdAt];
  if (kf.cipher_id > 1) return std::unexpected(StorageError::UnsupportedCipher{kf.cipher_id});
  kf.kdf_id = p[kKdfIdAt];
  if (kf.kdf_id > 1) return std::unexpected(StorageError::UnsupportedKdf{kf.kdf_id});
  kf.flags = load_u16_le(p + kFlagsAt);
  if (!key_file_flags_valid(kf.flags)) return std::unexpected(StorageError::KeyFileIntegrity{});
  kf.reserved_flag = p[kReservedFlagAt];
  if (kf.reserved_flag > 1) return std::unexpected(StorageError::KeyFileIntegrity{});
  for (std::size_t i = 0; i < kReservedSize; ++i) {
    if (p[kReservedAt + i] != 0) return std::unexpected(StorageError::KeyFileIntegrity{});
  }

  kf.file_id = load_u64_le(p + kFileIdAt);
  std::copy_n(p + kSaltAt, kf.salt.size(), kf.salt.begin());
  kf.kdf_param1 = load_u32_le(p + kParam1At);
  kf.kdf_param2 = load_u32_le(p + kParam2At);
  kf.kdf_param3 = load_u32_le(p + kParam3At);
  std::copy_n(p + kWrappedAt, kf.wrapped_master_key.size(), kf.wrapped_master_key.begin());
  kf.mac_context = load_u32_le(p + kMacContextAt);
  std::copy_n(p + kReservedKeyAt, kf.reserved_key.size(), kf.reserved_key.begin());
  kf.reserved_context = load_u32_le(p + kReservedContextAt);
  std::copy_n(p + kMacAt, kf.mac.size(), kf.mac.begin());
  return kf;
}

Result<GeneratedKeyFile, StorageError> KeyFile::generate(std::span<const std::uint8_t> passphrase,
                                                         std::uint64_t file_id, KdfId kdf_id,
                                                         KdfParams params) {
  const KdfSalt salt = generate_salt();
  const MasterKey master = random_key();
  const SecretKey32 kek =
      ORV_TRY(derive_kek(static_cast<std::uint8_t>(kdf_id), passphrase, salt, params));

  KeyFile kf;
  kf.file_id = file_id;
  kf.salt = salt;
  kf.kdf_param1 = params.param1;
  kf.kdf_param2 = params.param2;
  kf.kdf_param3 = params.param3;
  kf.kdf_id = static_cast<std::uint8_t>(kdf_id);
  kf.flags = kKeyFileNewFlags;
  kf.wrapped_master_key = wrap_key(kek.span(), master.span());

  GeneratedKeyFile out{kf, derive_database_keys(master.span()),
                       derive_region_store_keys(master.span())};
  out.key_file.mac = mac_under(out.key_file, data_mac_key_from(out.keys).span());
  return out;
}

Result<UnlockedKeyFile, StorageError> KeyFile::read(
    std::span<const std::uint8_t, kKeyFileImageSize> image,
    std::span<const std::uint8_t> passphrase, std::uint64_t expected_file_id) {
  const KeyFile kf = ORV_TRY(parse(image));
  if (kf.file_id != expected_file_id) return std::unexpected(StorageError::KeyFileMismatch{});
  const SecretKey32 kek = ORV_TRY(derive_kek(kf.kdf_id, passphrase, kf.salt, kf.kdf_params()));

  // A legacy MAC is keyed from the KEK and is checked before the unwrap.
  if (!kf.data_mac_sealed()) ORV_CHECK(kf.unlock(kek.span()));
  const MasterKey master =
      ORV_TRY(unwrap_master(kf, kek.span(), StorageError::BadPassphrase{}));
  UnlockedKeyFile out{kf, derive_database_keys(master.span()),
                      derive_region_store_keys(master.span())};
  if (kf.data_mac_sealed()) ORV_CHECK(kf.verify_data_mac(data_mac_key_from(out.keys).span()));
  return out;
}

Result<KeyFile, StorageError> KeyFile::create(std::uint64_t file_id, const KdfSalt& salt,
                                              std::uint8_t kdf_id, KdfParams params,
                                              std::uint16_t flags, const WrappedKey& wrapped,
                                              std::uint32_t mac_context, KeyView kek,
                                              KeyView mac_key) {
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
  if (!kf.data_mac_sealed()) return kf.seal(kek);
  kf.mac = mac_under(kf, derive_keyfile_mac_key(mac_key).span());
  return kf;
}

Result<void, StorageError> KeyFile::unlock(KeyView kek) const {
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

Result<KeyFile, StorageError> KeyFile::seal(KeyView kek) const {
  KeyFile kf = *this;
  kf.cipher_id = 0;
  if (!kf.data_mac_sealed()) {
    kf.mac = mac_under(kf, derive_legacy_keyfile_mac_key(kek).span());
    return kf;
  }
  const MasterKey master = ORV_TRY(unwrap_master(kf, kek, StorageError::KeyFileIntegrity{}));
  const DatabaseKeys keys = derive_database_keys(master.span());
  kf.mac = mac_under(kf, data_mac_key_from(keys).span());
  return kf;
}

KeyFile KeyFile::reseal_mac(KeyView data_mac_key) const {
  KeyFile kf = *this;
  kf.cipher_id = 0;
  kf.mac = mac_under(kf, data_mac_key);
  return kf;
}

KeyFile KeyFile::set_flags_and_reseal(KeyView data_mac_key, std::uint16_t bits) const {
  KeyFile kf = *this;
  // Bit 1 is only valid beside bit 0, so bit 0 is always gained.
  kf.flags |= static_cast<std::uint16_t>((bits & kKeyFileNewFlags) | kKeyFileFlagDataMac);
  return kf.reseal_mac(data_mac_key);
}

Result<void, StorageError> KeyFile::verify_data_mac(KeyView data_mac_key) const {
  if (!mac_matches(*this, data_mac_key)) return std::unexpected(StorageError::KeyFileIntegrity{});
  return {};
}

}  // namespace orvanta
