#include "crypto/key_backup.h"

#include <algorithm>

#include "common/endian.h"
#include "crypto/key_derivation.h"

namespace orvanta {
namespace {

// Field offsets of the key backup image (see the table in key_backup.h).
constexpr std::size_t kMagicAt = 0;
constexpr std::size_t kVersionAt = 4;
constexpr std::size_t kFileIdAt = 8;
constexpr std::size_t kCipherIdAt = 16;
constexpr std::size_t kKdfIdAt = 17;
constexpr std::size_t kFlagsAt = 18;
constexpr std::size_t kParam1At = 20;
constexpr std::size_t kParam2At = 24;
constexpr std::size_t kParam3At = 28;
constexpr std::size_t kSaltAt = 32;
constexpr std::size_t kWrappedAt = 48;
constexpr std::size_t kMacContextAt = 88;
constexpr std::size_t kMacAt = kKeyBackupMacCovered;
static_assert(kMacContextAt + 4 == kMacAt);
static_assert(kMacAt + 32 == kKeyBackupImageSize);

MacTag backup_mac_under(const KeyBackup& backup, KeyView backup_kek) {
  return compute_backup_mac(derive_backup_mac_key(backup_kek).span(), backup.serialize());
}

}  // namespace

KeyBackupImage KeyBackup::serialize() const noexcept {
  KeyBackupImage image{};
  std::uint8_t* p = image.data();
  store_u32_le(p + kMagicAt, magic);
  store_u32_le(p + kVersionAt, version);
  store_u64_le(p + kFileIdAt, file_id);
  p[kCipherIdAt] = cipher_id;
  p[kKdfIdAt] = kdf_id;
  store_u16_le(p + kFlagsAt, flags);
  store_u32_le(p + kParam1At, kdf_param1);
  store_u32_le(p + kParam2At, kdf_param2);
  store_u32_le(p + kParam3At, kdf_param3);
  std::copy(salt.begin(), salt.end(), p + kSaltAt);
  std::copy(wrapped_master_key.begin(), wrapped_master_key.end(), p + kWrappedAt);
  store_u32_le(p + kMacContextAt, mac_context);
  std::copy(mac.begin(), mac.end(), p + kMacAt);
  return image;
}

Result<KeyBackup, StorageError> KeyBackup::parse(
    std::span<const std::uint8_t, kKeyBackupImageSize> image) {
  const std::uint8_t* p = image.data();
  KeyBackup b;
  b.magic = load_u32_le(p + kMagicAt);
  if (b.magic != kKeyBackupMagic) {
    return std::unexpected(StorageError::InvalidMagic{kKeyBackupMagic, b.magic});
  }
  b.version = load_u32_le(p + kVersionAt);
  if (b.version != kKeyBackupVersion) {
    return std::unexpected(StorageError::UnsupportedVersion{b.version});
  }
  b.cipher_id = p[kCipherIdAt];
  if (b.cipher_id > 1) return std::unexpected(StorageError::UnsupportedCipher{b.cipher_id});
  b.kdf_id = p[kKdfIdAt];
  if (b.kdf_id > 1) return std::unexpected(StorageError::UnsupportedKdf{b.kdf_id});
  b.flags = load_u16_le(p + kFlagsAt);
  if (!key_file_flags_valid(b.flags)) return std::unexpected(StorageError::KeyFileIntegrity{});

  b.file_id = load_u64_le(p + kFileIdAt);
  b.kdf_param1 = load_u32_le(p + kParam1At);
  b.kdf_param2 = load_u32_le(p + kParam2At);
  b.kdf_param3 = load_u32_le(p + kParam3At);
  std::copy_n(p + kSaltAt, b.salt.size(), b.salt.begin());
  std::copy_n(p + kWrappedAt, b.wrapped_master_key.size(), b.wrapped_master_key.begin());
  b.mac_context = load_u32_le(p + kMacContextAt);
  std::copy_n(p + kMacAt, b.mac.size(), b.mac.begin());
  return b;
}

Result<KeyBackupImage, StorageError> KeyBackup::export_image(
    const KeyFile& key_file, std::span<const std::uint8_t> passphrase,
    std::span<const std::uint8_t> backup_passphrase) {
  const KdfParams params = key_file.kdf_params();
  const SecretKey32 kek = ORV_TRY(derive_kek(key_file.kdf_id, passphrase, key_file.salt, params));
  ORV_CHECK(key_file.unlock(kek.span()));
  auto master = unwrap_key(kek.span(), key_file.wrapped_master_key);
  if (!master) return std::unexpected(StorageError::BadPassphrase{});
  if (!key_file_flags_valid(key_file.flags)) {
    return std::unexpected(StorageError::KeyFileIntegrity{});
  }

  KeyBackup b;
  b.file_id = key_file.file_id;
  b.kdf_id = key_file.kdf_id;
  b.flags = key_file.flags;
  b.kdf_param1 = params.param1;
  b.kdf_param2 = params.param2;
  b.kdf_param3 = params.param3;
  b.salt = generate_salt();
  b.mac_context = key_file.mac_context;
  const SecretKey32 backup_kek = ORV_TRY(derive_kek(b.kdf_id, backup_passphrase, b.salt, params));
  b.wrapped_master_key = wrap_key(backup_kek.span(), master->span());
  b.mac = backup_mac_under(b, backup_kek.span());
  return b.serialize();
}

Result<ImportedKeyBackup, StorageError> KeyBackup::import(
    std::span<const std::uint8_t, kKeyBackupImageSize> image,
    std::span<const std::uint8_t> backup_passphrase) {
  const KeyBackup b = ORV_TRY(parse(image));
  const SecretKey32 backup_kek =
      ORV_TRY(derive_kek(b.kdf_id, backup_passphrase, b.salt, b.kdf_params()));
  if (!constant_time_eq32(b.mac, backup_mac_under(b, backup_kek.span()))) {
    return std::unexpected(StorageError::KeyFileIntegrity{});
  }
  auto master = unwrap_key(backup_kek.span(), b.wrapped_master_key);
  if (!master) return std::unexpected(StorageError::BadPassphrase{});

  return ImportedKeyBackup{*master,       derive_database_keys(master->span()),
                           b.file_id,     b.kdf_params(),
                           b.mac_context, b.flags,
                           b.kdf_id};
}

Result<KeyFile, StorageError> KeyBackup::restore(
    std::span<const std::uint8_t, kKeyBackupImageSize> image,
    std::span<const std::uint8_t> backup_passphrase, std::span<const std::uint8_t> new_passphrase) {
  const ImportedKeyBackup imported = ORV_TRY(import(image, backup_passphrase));
  const KdfSalt salt = generate_salt();
  const SecretKey32 kek =
      ORV_TRY(derive_kek(imported.kdf_id, new_passphrase, salt, imported.kdf_params));
  const WrappedKey wrapped = wrap_key(kek.span(), imported.master_key.span());
  return KeyFile::create(imported.file_id, salt, imported.kdf_id, imported.kdf_params,
                         imported.flags, wrapped, imported.mac_context, kek.span(),
                         imported.keys.mac_key.span());
}

}  // namespace orvanta
