// The key material of a new database, and the key check value that proves at
// every open that the keys from the key file belong to the data file.
//
// Layer: core. The cryptography is the crypto layer's (KeyFile::generate);
// this file only chooses its parameters from the builder's options.
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"
#include "common/storage_error.h"
#include "crypto/key_file.h"

namespace orvanta {

class DatabaseBuilder;

// The KDF parameters a new key file gets: for PBKDF2 (iterations, 0, 0), for
// Argon2id the builder's profile (memory KiB, time cost, lanes).
KdfParams new_key_file_kdf_params(const DatabaseBuilder& builder);

// A new key file record, its DatabaseKeys and region key-store pair, for
// `file_id`; the key-file code's errors (a KDF parameter out of range) as they are.
Result<GeneratedKeyFile, StorageError> derive_key_hierarchy(
    const DatabaseBuilder& builder, std::span<const std::uint8_t> passphrase,
    std::uint64_t file_id);

// HMAC-SHA256 keyed with the page MAC key over the page encryption key.
MacTag key_check_value(const DatabaseKeys& keys);

}  // namespace orvanta
