// Passphrase key derivation (crypto layer): turns a passphrase and a 16-byte
// salt into the 32-byte key-encryption key (KEK) that wraps the master key in
// the key file and in key backups. Calls only libargon2, libcrypto and common/.
//
// Two functions, chosen per key file by its KDF id:
//   0  Argon2id (version 0x13)   parameters: memory KiB, time cost, parallelism
//   1  PBKDF2-HMAC-SHA256        parameters: iterations, 0, 0
// The parameters travel with the key file. Every bound is checked before any
// work is spent; a rejected value is a StorageError::Io of the invalid-input
// kind (out-of-memory for memory that cannot be had), never a process abort.
// A wrong passphrase is not detected here: any passphrase derives some key.
//
// The passphrase is the caller's raw bytes (its UTF-8 encoding), used without
// normalisation or trimming. All functions are pure and thread-safe; Argon2id
// lanes run one after another on the calling thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/result.h"
#include "common/storage_error.h"
#include "crypto/secret_key.h"

namespace orvanta {

inline constexpr std::size_t kKdfSaltSize = 16;
using KdfSalt = std::array<std::uint8_t, kKdfSaltSize>;

enum class KdfId : std::uint8_t {
  Argon2id = 0,
  Pbkdf2 = 1,
};

// The three u32 parameters as a key file stores them (see table above).
struct KdfParams {
  std::uint32_t param1 = 0;
  std::uint32_t param2 = 0;
  std::uint32_t param3 = 0;
};

// Named Argon2id cost profiles for new databases.
enum class Argon2Profile : std::uint8_t {
  Iot = 0,      // 19456 KiB, 2 passes, 1 lane
  Desktop = 1,  // 65536 KiB, 3 passes, 4 lanes (the default)
  Server = 2,   // 131072 KiB, 4 passes, 4 lanes
};
KdfParams argon2_profile_params(Argon2Profile profile) noexcept;

inline constexpr std::uint32_t kPbkdf2MinIterations = 600000;
inline constexpr std::uint32_t kPbkdf2MaxIterations = 10000000;
inline constexpr std::uint32_t kPbkdf2DefaultIterations = 600000;
inline constexpr std::uint32_t kArgon2MaxTimeCost = 16;
inline constexpr std::uint32_t kArgon2MaxParallelism = 16777215;  // 2^24 - 1 lanes

// PBKDF2 for kdf id 1 (parameters: iterations, 0, 0); Argon2id for any other id.
// The key file reader has already rejected ids above 1.
Result<SecretKey32, StorageError> derive_kek(std::uint8_t kdf_id,
                                            std::span<const std::uint8_t> passphrase,
                                            const KdfSalt& salt, KdfParams params);

// PBKDF2-HMAC-SHA256 with a 32-byte output. Iterations outside
// [600000, 10000000] are rejected.
Result<SecretKey32, StorageError> pbkdf2_sha256(std::span<const std::uint8_t> passphrase,
                                               const KdfSalt& salt, std::uint32_t iterations);

// Argon2id (version 0x13, no secret, no associated data) with a 32-byte output.
Result<SecretKey32, StorageError> argon2id(std::span<const std::uint8_t> passphrase,
                                          const KdfSalt& salt, std::uint32_t memory_kib,
                                          std::uint32_t time_cost, std::uint32_t parallelism);

// The parameter checks that precede any work, exposed so that callers can
// validate parameters (and tests can probe the bounds) without deriving.
Result<void, StorageError> check_pbkdf2_iterations(std::uint32_t iterations);
// Argon2id bounds in their fixed order, then the physical-memory check.
Result<void, StorageError> check_argon2_params(std::uint32_t memory_kib, std::uint32_t time_cost,
                                               std::uint32_t parallelism);

// 16 fresh bytes from the cryptographically secure generator.
KdfSalt generate_salt();

}  // namespace orvanta
