// HMAC-SHA256 (RFC 2104) in the forms the storage engine needs: one-shot, over
// fixed-size records, and as a keyed state that callers copy and continue.
//
// Layer: crypto. Calls OpenSSL's SHA-256 only (in keyed_mac.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/secret_key.h"

namespace orvanta {

// An HMAC-SHA256 computation in progress: the inner and outer SHA-256 states
// after their padded key blocks (each with its count of compressed blocks and
// its partial 64-byte input block). A value type: a copy continues on its own,
// so a state keyed once can be continued for many messages without redoing the
// two key-block compressions. The state is as good as the key for forging
// tags, so it is wiped when destroyed. Copying never allocates.
class HmacState {
 public:
  // Keys a fresh state. Keys longer than 64 bytes are hashed first (RFC 2104).
  explicit HmacState(std::span<const std::uint8_t> key) noexcept;
  HmacState(const HmacState& other) noexcept;
  HmacState& operator=(const HmacState& other) noexcept;
  ~HmacState();

  void update(std::span<const std::uint8_t> bytes) noexcept;
  void update_u32_le(std::uint32_t value) noexcept;
  void update_u64_le(std::uint64_t value) noexcept;
  // Pads and finishes the inner hash, hashes its digest with the outer state
  // and returns the tag. The state is spent afterwards: finish a copy when the
  // state is to be continued again.
  MacTag finish() noexcept;

  // Size of OpenSSL's SHA256_CTX; checked against the real type in keyed_mac.cpp.
  static constexpr std::size_t kShaStateSize = 112;

 private:
  alignas(8) unsigned char inner_[kShaStateSize];
  alignas(8) unsigned char outer_[kShaStateSize];
};

// HMAC-SHA256 of `message` under a 32-byte key.
MacTag compute_mac(KeyView key, std::span<const std::uint8_t> message) noexcept;
// Recomputes the tag and compares it with `expected` in constant time.
bool verify_mac(KeyView key, std::span<const std::uint8_t> message,
                std::span<const std::uint8_t, 32> expected) noexcept;
// HMAC-SHA256 of a 32-byte message (the key check value is
// hmac_sha256_32(mac_key, dek)).
MacTag hmac_sha256_32(KeyView key, std::span<const std::uint8_t, 32> message) noexcept;
// A keyed state that has absorbed `value` as 4 bytes little-endian, returned
// unfinished (the page cipher's base state absorbs the key file's mac_context).
HmacState hmac_state_with_u32(KeyView key, std::uint32_t value) noexcept;

// Sizes of the key file and key backup images and of their MAC'd prefixes.
inline constexpr std::size_t kKeyFileImageSize = 172;
inline constexpr std::size_t kKeyFileMacCovered = 140;
inline constexpr std::size_t kKeyBackupImageSize = 124;
inline constexpr std::size_t kKeyBackupMacCovered = 92;

// HMAC-SHA256 over the first 140 bytes of a 172-byte key-file image.
MacTag compute_keyfile_mac(KeyView key,
                           std::span<const std::uint8_t, kKeyFileImageSize> image) noexcept;
// HMAC-SHA256 over the first 92 bytes of a 124-byte key-backup image.
MacTag compute_backup_mac(KeyView key,
                          std::span<const std::uint8_t, kKeyBackupImageSize> image) noexcept;

// True when all 32 byte pairs are equal. Every pair is compared and the
// results are combined without data-dependent branches (CRYPTO_memcmp).
bool constant_time_eq32(std::span<const std::uint8_t, 32> a,
                        std::span<const std::uint8_t, 32> b) noexcept;

}  // namespace orvanta
