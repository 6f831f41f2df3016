// Key backup (crypto layer): an escrow copy of a database's master key,
// wrapped under a key-encryption key derived from a second (backup)
// passphrase. Export, import and the key restore that turns a backup into a
// new key file. Writing the 124 bytes (atomically) is the database core's job.
//
// Key backup image, 124 bytes, all integers little-endian:
//
//   OFFSET  SIZE  DESCRIPTION
//        0     4  magic 0x4B455942 (bytes "BYEK")       else InvalidMagic
//        4     4  version, 1                             else UnsupportedVersion
//        8     8  file_id, copied from the key file
//       16     1  cipher_id, written 0                   above 1: UnsupportedCipher
//       17     1  kdf_id, copied from the key file       above 1: UnsupportedKdf
//       18     2  flags, copied from the key file: 0, 1 or 3   else KeyFileIntegrity
//       20     4  kdf_param1, copied from the key file
//       24     4  kdf_param2, copied from the key file
//       28     4  kdf_param3, copied from the key file
//       32    16  salt, fresh for the backup passphrase
//       48    40  master key, AES-256 key-wrapped (RFC 3394) under the backup KEK
//       88     4  mac_context, copied from the key file
//       92    32  mac: HMAC-SHA256 over bytes 0..91 under the backup MAC key
//
// The backup KEK comes from the backup passphrase with the backup's salt, KDF
// id and parameters; the backup MAC key is derived from that KEK. The MAC is
// checked before the master key is unwrapped, so a wrong backup passphrase
// reports KeyFileIntegrity.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/result.h"
#include "common/storage_error.h"
#include "crypto/key_file.h"

namespace orvanta {

inline constexpr std::uint32_t kKeyBackupMagic = 0x4B455942;
inline constexpr std::uint32_t kKeyBackupVersion = 1;

using KeyBackupImage = std::array<std::uint8_t, kKeyBackupImageSize>;

struct ImportedKeyBackup;

// The fields of a key backup image; no secret in the clear.
struct KeyBackup {
  std::uint32_t magic = kKeyBackupMagic;
  std::uint32_t version = kKeyBackupVersion;
  std::uint64_t file_id = 0;
  std::uint8_t cipher_id = 0;
  std::uint8_t kdf_id = 0;
  std::uint16_t flags = 0;
  std::uint32_t kdf_param1 = 0;
  std::uint32_t kdf_param2 = 0;
  std::uint32_t kdf_param3 = 0;
  KdfSalt salt{};
  WrappedKey wrapped_master_key{};
  std::uint32_t mac_context = 0;
  MacTag mac{};

  bool operator==(const KeyBackup&) const = default;

  KdfParams kdf_params() const noexcept { return {kdf_param1, kdf_param2, kdf_param3}; }

  KeyBackupImage serialize() const noexcept;
  // Checks magic, version, cipher_id, kdf_id and flags in that order.
  static Result<KeyBackup, StorageError> parse(
      std::span<const std::uint8_t, kKeyBackupImageSize> image);

  // The backup image of `key_file`, whose current passphrase is `passphrase`,
  // under `backup_passphrase` with the key file's KDF id and parameters and a
  // fresh salt. A wrong current passphrase is BadPassphrase (KeyFileIntegrity
  // for a legacy key file).
  static Result<KeyBackupImage, StorageError> export_image(
      const KeyFile& key_file, std::span<const std::uint8_t> passphrase,
      std::span<const std::uint8_t> backup_passphrase);

  // Parses, derives the backup KEK, verifies the MAC, then unwraps.
  static Result<ImportedKeyBackup, StorageError> import(
      std::span<const std::uint8_t, kKeyBackupImageSize> image,
      std::span<const std::uint8_t> backup_passphrase);

  // Key restore: imports the backup and builds a new key file for
  // `new_passphrase` with the same KDF id and parameters, a fresh salt, the
  // backup's file_id, flags and mac_context.
  static Result<KeyFile, StorageError> restore(
      std::span<const std::uint8_t, kKeyBackupImageSize> image,
      std::span<const std::uint8_t> backup_passphrase,
      std::span<const std::uint8_t> new_passphrase);
};

// What a key backup yields. `master_key` is the unwrapped master key.
struct ImportedKeyBackup {
  MasterKey master_key;
  DatabaseKeys keys;
  std::uint64_t file_id = 0;
  KdfParams kdf_params;
  std::uint32_t mac_context = 0;
  std::uint16_t flags = 0;
  std::uint8_t kdf_id = 0;
};

}  // namespace orvanta
