/*
 * Carries a master key from a key file into a backup image and back out again. Export proves the
 * current passphrase, unwraps the master key, wraps it again under a KEK from the backup
 * passphrase, and computes the MAC over the finished fields. Import runs the opposite way, and
 * restore is an import followed by a wrap under a KEK for the new passphrase. Both sides of the
 * MAC go through serialize(), so its field order fixes the format and the authenticated bytes
 * alike.
 */
#include "crypto/key_backup.h"

#include "common/byte_cursor.h"
#include "crypto/key_derivation.h"

namespace orvanta {
namespace {

static_assert(kKeyBackupMacCovered + sizeof(MacTag) == kKeyBackupImageSize);
// check_key_image_fields checks the one version both images share.
static_assert(kKeyBackupVersion == kKeyFileVersion);

// The backup's own mac field may hold anything here: the covered bytes end where the tag begins,
// so sealing and checking compute the same value.
MacTag backup_mac_under(const KeyBackup& backup, KeyView backup_kek) {
  return compute_backup_mac(derive_backup_mac_key(backup_kek).span(), backup.serialize());
}

}  // namespace

KeyBackupImage KeyBackup::serialize() const noexcept {
  KeyBackupImage image{};
  ByteWriter w(image);
  w.u32(magic);
  w.u32(version);
  w.u64(file_id);
  w.u8(cipher_id);
  w.u8(kdf_id);
  w.u16(flags);
  w.u32(kdf_param1);
  w.u32(kdf_param2);
  w.u32(kdf_param3);
  w.bytes(salt);
  w.bytes(wrapped_master_key);
  w.u32(mac_context);
  w.bytes(mac);
  return image;
}

Result<KeyBackup, StorageError> KeyBackup::parse(
    std::span<const std::uint8_t, kKeyBackupImageSize> image) {
  // The reads must mirror serialize() field for field. They consume 4+4+8+1+1+2+12+16+40+4+32 =
  // 124 bytes, the whole image, before any value is judged.
  ByteReader r(image);
  KeyBackup b;
  b.magic = r.u32();
  b.version = r.u32();
  b.file_id = r.u64();
  b.cipher_id = r.u8();
  b.kdf_id = r.u8();
  b.flags = r.u16();
  b.kdf_param1 = r.u32();
  b.kdf_param2 = r.u32();
  b.kdf_param3 = r.u32();
  r.bytes(b.salt);
  r.bytes(b.wrapped_master_key);
  b.mac_context = r.u32();
  r.bytes(b.mac);

  if (b.magic != kKeyBackupMagic) {
    return std::unexpected(StorageError::InvalidMagic{kKeyBackupMagic, b.magic});
  }
  ORV_CHECK(check_key_image_fields(b.version, b.cipher_id, b.kdf_id, b.flags));
  return b;
}

Result<KeyBackupImage, StorageError> KeyBackup::export_image(
    const KeyFile& key_file, std::span<const std::uint8_t> passphrase,
    std::span<const std::uint8_t> backup_passphrase) {
  const KdfParams params = key_file.kdf_params();
  const SecretKey32 kek = ORV_TRY(derive_kek(key_file.kdf_id, passphrase, key_file.salt, params));
  // unlock keeps no key, so the master key is unwrapped again below. For a legacy key file unlock
  // checks only the MAC, which makes that unwrap the first one.
  ORV_CHECK(key_file.unlock(kek.span()));
  auto master = unwrap_key(kek.span(), key_file.wrapped_master_key);
  if (!master) return std::unexpected(StorageError::BadPassphrase{});
  // A KeyFile filled in by hand has not been through parse. Flags of 2 would otherwise be copied
  // into a backup that parse refuses on import.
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
  // Must come last, since the MAC covers the salt and wrapped key set above.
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
  // Keeping mac_context matters because page MACs absorb it. Both MAC parents are passed, and
  // create picks one by flag bit 0.
  return KeyFile::create(imported.file_id, salt, imported.kdf_id, imported.kdf_params,
                         imported.flags, wrapped, imported.mac_context, kek.span(),
                         imported.keys.mac_key.span());
}

}  // namespace orvanta
