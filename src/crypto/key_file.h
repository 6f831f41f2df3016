// Key file (crypto layer): the 172-byte side file that keeps a database's
// master key wrapped under a passphrase-derived key-encryption key (KEK).
// Builds on passphrase_kdf.h, key_wrap.h, key_derivation.h and keyed_mac.h.
// File handling (path, exact-size read, atomic write, 0600 permission bits) is
// the database core's business; this file owns the format and the crypto.
//
// Key file image, 172 bytes, all integers little-endian:
//
//   OFFSET  SIZE  DESCRIPTION
//        0     4  magic 0x4B455953 (bytes "SYEK")        else InvalidKeyFileMagic
//        4     4  version, 1                              else UnsupportedVersion
//        8     8  file_id of the data file header         else KeyFileMismatch
//       16    16  KDF salt
//       32     4  kdf_param1: Argon2id memory KiB | PBKDF2 iterations
//       36     4  kdf_param2: Argon2id time cost  | 0
//       40     4  kdf_param3: Argon2id lanes      | 0
//       44     1  cipher_id: 0 AES-256-CTR; 1 (ChaCha20 asked for by an earlier
//                 writer; pages are AES-256-CTR all the same)   else UnsupportedCipher
//       45     1  kdf_id: 0 Argon2id, 1 PBKDF2-HMAC-SHA256     else UnsupportedKdf
//       46     2  flags: 0, 1 or 3                             else KeyFileIntegrity
//                 bit 0: the MAC is keyed from the master key (data-MAC sealing);
//                        clear: keyed from the KEK (legacy key file)
//                 bit 1: the data file uses authenticated commit slots (needs bit 0)
//       48    40  master key, AES-256 key-wrapped (RFC 3394) under the KEK
//       88     4  mac_context: 1 when written here; absorbed into every page MAC
//       92    40  reserved_key: zero when written here; carried through reseals
//      132     4  reserved_context: likewise
//      136     1  reserved_flag: 0 or 1                        else KeyFileIntegrity
//      137     3  reserved, zero                               else KeyFileIntegrity
//      140    32  mac: HMAC-SHA256 over bytes 0..139
//
// A wrong passphrase shows as BadPassphrase for a data-MAC key file (the
// master key does not unwrap) and as KeyFileIntegrity for a legacy one (the
// MAC key itself comes from the passphrase). In data-MAC mode the unwrap must
// come before the MAC check, since the MAC key derives from the master key;
// the unwrap is itself authenticated by its RFC 3394 integrity value.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/result.h"
#include "common/storage_error.h"
#include "crypto/key_wrap.h"
#include "crypto/keyed_mac.h"
#include "crypto/passphrase_kdf.h"
#include "crypto/secret_key.h"

namespace orvanta {

inline constexpr std::uint32_t kKeyFileMagic = 0x4B455953;
inline constexpr std::uint32_t kKeyFileVersion = 1;
inline constexpr std::uint32_t kKeyFileMacContext = 1;  // written by this system
inline constexpr std::uint16_t kKeyFileFlagDataMac = 1;
inline constexpr std::uint16_t kKeyFileFlagAuthenticatedSlots = 2;
inline constexpr std::uint16_t kKeyFileNewFlags =
    kKeyFileFlagDataMac | kKeyFileFlagAuthenticatedSlots;
inline constexpr std::size_t kKeyFileReservedKeySize = 40;

using KeyFileImage = std::array<std::uint8_t, kKeyFileImageSize>;

struct GeneratedKeyFile;
struct UnlockedKeyFile;

// The fields of a key file image. Holds no secret in the clear: the master key
// is wrapped, and the salt and MAC are public by design.
struct KeyFile {
  std::uint32_t magic = kKeyFileMagic;
  std::uint32_t version = kKeyFileVersion;
  std::uint64_t file_id = 0;
  KdfSalt salt{};
  std::uint32_t kdf_param1 = 0;
  std::uint32_t kdf_param2 = 0;
  std::uint32_t kdf_param3 = 0;
  std::uint8_t cipher_id = 0;
  std::uint8_t kdf_id = 0;
  std::uint16_t flags = 0;
  WrappedKey wrapped_master_key{};
  std::uint32_t mac_context = kKeyFileMacContext;
  std::array<std::uint8_t, kKeyFileReservedKeySize> reserved_key{};
  std::uint32_t reserved_context = 0;
  std::uint8_t reserved_flag = 0;
  MacTag mac{};

  bool operator==(const KeyFile&) const = default;

  KdfParams kdf_params() const noexcept { return {kdf_param1, kdf_param2, kdf_param3}; }
  bool data_mac_sealed() const noexcept { return (flags & kKeyFileFlagDataMac) != 0; }

  // The 172-byte image of the current fields (reserved bytes 137..139 zero).
  KeyFileImage serialize() const noexcept;
  // Checks, in order, magic, version, cipher_id, kdf_id, flags, reserved_flag
  // and the reserved bytes; nothing is derived. Whatever parses serialises back
  // to the same bytes.
  static Result<KeyFile, StorageError> parse(
      std::span<const std::uint8_t, kKeyFileImageSize> image);

  // Key material for a new database: random salt and master key, KEK from the
  // passphrase, flags 3, mac_context 1, sealed under the data MAC key.
  static Result<GeneratedKeyFile, StorageError> generate(std::span<const std::uint8_t> passphrase,
                                                         std::uint64_t file_id, KdfId kdf_id,
                                                         KdfParams params);
  // Open: parse, file_id check, then KEK derivation, unwrap and MAC check.
  static Result<UnlockedKeyFile, StorageError> read(
      std::span<const std::uint8_t, kKeyFileImageSize> image,
      std::span<const std::uint8_t> passphrase, std::uint64_t expected_file_id);
  // Builds and seals a key file from parts (key restore). Flags outside
  // {0, 1, 3} are KeyFileIntegrity. Bit 0 set: MAC from `mac_key`
  // (DatabaseKeys::mac_key); clear: sealed with `kek`.
  static Result<KeyFile, StorageError> create(std::uint64_t file_id, const KdfSalt& salt,
                                              std::uint8_t kdf_id, KdfParams params,
                                              std::uint16_t flags, const WrappedKey& wrapped,
                                              std::uint32_t mac_context, KeyView kek,
                                              KeyView mac_key);

  // Checks that `kek` opens this key file; keeps no key material.
  // BadPassphrase when the master key does not unwrap, KeyFileIntegrity when
  // the MAC does not verify.
  Result<void, StorageError> unlock(KeyView kek) const;
  // A copy with cipher_id 0 and a MAC for the KEK that wraps the master key,
  // in the mode bit 0 selects. A KEK that does not unwrap is KeyFileIntegrity.
  Result<KeyFile, StorageError> seal(KeyView kek) const;
  // A copy with cipher_id 0 and the MAC recomputed under `data_mac_key`.
  KeyFile reseal_mac(KeyView data_mac_key) const;
  // A copy that has gained bit 0 (and bit 1 when `bits` has it), resealed as
  // reseal_mac does: a legacy key file becomes a data-MAC key file.
  KeyFile set_flags_and_reseal(KeyView data_mac_key, std::uint16_t bits) const;
  // KeyFileIntegrity unless the MAC verifies under `data_mac_key`.
  Result<void, StorageError> verify_data_mac(KeyView data_mac_key) const;
};

// Result of KeyFile::generate. The master key itself is not kept.
struct GeneratedKeyFile {
  KeyFile key_file;
  DatabaseKeys keys;
  KeyMaterial64 region_store_keys;  // derive_region_store_keys(master key)
};

// Result of KeyFile::read at open. The master key itself is not kept.
struct UnlockedKeyFile {
  KeyFile key_file;
  DatabaseKeys keys;
  KeyMaterial64 region_store_keys;
};

// True for the flag values a key file or backup may carry: 0, 1 and 3.
constexpr bool key_file_flags_valid(std::uint16_t flags) noexcept {
  return flags == 0 || flags == 1 || flags == 3;
}

// The field checks that a key file and a key backup share, in this order:
// version 1 (else UnsupportedVersion), cipher_id at most 1 (UnsupportedCipher),
// kdf_id at most 1 (UnsupportedKdf), flags 0, 1 or 3 (KeyFileIntegrity).
Result<void, StorageError> check_key_image_fields(std::uint32_t version, std::uint8_t cipher_id,
                                                  std::uint8_t kdf_id, std::uint16_t flags);

}  // namespace orvanta
