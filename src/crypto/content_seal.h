// Content sealing: the page cipher's construction over a variable-length
// plaintext, bound to a 64-bit value (a region or atom id) instead of a page
// id. Used by the memory engine for encrypted regions and atoms, with keys
// from region_content_keys().
//
// Sealed blob, n + 48 bytes for n plaintext bytes:
//
//   OFFSET  SIZE  DESCRIPTION
//        0    16  iv: random initial counter block
//       16     n  ciphertext: AES-256-CTR under the content encryption key
//   16 + n    32  tag: HMAC-SHA256 under the content MAC key over
//                 binding (u64 little-endian) || iv || ciphertext
//
// Layer: crypto.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "common/secret_buffer.h"
#include "common/storage_error.h"
#include "crypto/secret_key.h"

namespace orvanta {

inline constexpr std::size_t kSealOverhead = 48;  // iv + tag

// Allocates the blob once; cannot fail otherwise.
std::vector<std::uint8_t> seal_content(const KeyMaterial64& keys, std::uint64_t binding,
                                       std::span<const std::uint8_t> plaintext);
// RegionSealTampered when the blob is shorter than 48 bytes or its tag does not
// match (checked before anything is decrypted); otherwise the plaintext, in a
// buffer that wipes itself (empty for an empty plaintext).
Result<SecretBuffer, StorageError> open_content(const KeyMaterial64& keys, std::uint64_t binding,
                                                std::span<const std::uint8_t> blob);

}  // namespace orvanta
