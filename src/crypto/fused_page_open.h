// Fused page open: verifies a page slot's HMAC-SHA256 tag and decrypts its
// AES-256-CTR ciphertext in one pass over the slot, on x86-64 processors with
// AES-NI, SHA-NI and SSE4.1. The slot format and MAC input are those of
// crypto/page_cipher.h; the results are byte for byte those of decrypt_page.
//
// Why one pass: SHA-256 on SHA-NI is bound by the latency of its round
// instructions, which leaves the AES units idle; running the keystream of each
// 64-byte MAC block beside that block's rounds makes decryption almost free.
//
// Layer: crypto. Calls no other layer; PageCipher chooses between this and the
// OpenSSL path (fused_page_open_available) once, at construction.
#pragma once

#include <cstdint>
#include <span>

#include "common/page_id.h"
#include "crypto/secret_key.h"
#include "page/page_format.h"

namespace orvanta {

// What the fused opener needs of a database's page keys, derived once. As good
// as the keys for forging or decrypting, so it is wiped when destroyed.
struct FusedOpenKeys {
  alignas(16) std::uint8_t aes_round_keys[15 * 16];  // AES-256 encryption schedule
  std::uint32_t inner_chain[8];  // SHA-256 chaining value after the (mac_key ^ ipad) block
  std::uint32_t outer_chain[8];  // ... after the (mac_key ^ opad) block
  std::uint32_t mac_context;     // first 4 bytes of every page's MAC input (little-endian)

  FusedOpenKeys() noexcept = default;
  FusedOpenKeys(const FusedOpenKeys&) noexcept = default;
  FusedOpenKeys& operator=(const FusedOpenKeys&) noexcept = default;
  ~FusedOpenKeys() { secure_zero(this, sizeof *this); }
};

// True when this processor runs the fused opener (checked once per process).
bool fused_page_open_available() noexcept;

// Derives the opener's keys. Requires fused_page_open_available().
FusedOpenKeys derive_fused_open_keys(KeyView page_dek, KeyView page_mac_key,
                                     std::uint32_t mac_context) noexcept;

// Verifies the tag of the 8208-byte `slot` for `page` (compared in constant
// time) while decrypting its ciphertext into the 8160-byte `body`. True when
// the tag matches; otherwise `body` is zeroed, so nothing of an
// unauthenticated slot is left behind. Requires fused_page_open_available().
bool fused_page_open(const FusedOpenKeys& keys, PageId page,
                     std::span<const std::uint8_t, 8208> slot,
                     std::span<std::uint8_t, kPageBodySize> body) noexcept;

}  // namespace orvanta
