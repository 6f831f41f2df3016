/*
 * Picks KDF parameters from the builder for KeyFile::generate, and computes the key check value
 * that a restore compares with the commit slots.
 */
#include "core/key_hierarchy.h"

#include "core/database_builder.h"
#include "crypto/key_derivation.h"
#include "crypto/keyed_mac.h"

namespace orvanta {

// With PBKDF2 the builder's Argon2 profile is ignored, and the other way round.
KdfParams new_key_file_kdf_params(const DatabaseBuilder& builder) {
  if (builder.kdf == KdfId::Pbkdf2) return KdfParams{builder.pbkdf2_iterations, 0, 0};
  return argon2_profile_params(builder.argon2_profile);
}

Result<GeneratedKeyFile, StorageError> derive_key_hierarchy(
    const DatabaseBuilder& builder, std::span<const std::uint8_t> passphrase,
    std::uint64_t file_id) {
  return KeyFile::generate(passphrase, file_id, builder.kdf, new_key_file_kdf_params(builder));
}

MacTag key_check_value(const DatabaseKeys& keys) {
  return hmac_sha256_32(keys.mac_key.span(), keys.dek.span());
}

}  // namespace orvanta
