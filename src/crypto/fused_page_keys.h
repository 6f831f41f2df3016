// Keys of the fused page open and seal (crypto/fused_page_open.h,
// crypto/fused_page_seal.h), which run on x86-64 processors with AES-NI,
// SHA-NI and SSE4.1: a database's page keys in the form both directions use,
// derived once.
//
// Layer: crypto. PageCipher derives them at construction when
// fused_page_cipher_available().
#pragma once

#include <cstdint>

#include "crypto/secret_key.h"

namespace orvanta {

// As good as the page keys for forging, decrypting and sealing, so wiped when
// destroyed.
struct FusedPageKeys {
  alignas(16) std::uint8_t aes_round_keys[15 * 16];  // AES-256 encryption schedule
  std::uint32_t inner_chain[8];  // SHA-256 chaining value after the (mac_key ^ ipad) block
  std::uint32_t outer_chain[8];  // ... after the (mac_key ^ opad) block
  std::uint32_t mac_context;     // first 4 bytes of every page's MAC input (little-endian)

  FusedPageKeys() noexcept = default;
  FusedPageKeys(const FusedPageKeys&) noexcept = default;
  FusedPageKeys& operator=(const FusedPageKeys&) noexcept = default;
  ~FusedPageKeys() { secure_zero(this, sizeof *this); }
};

// True when this processor runs the fused page open and seal (checked once
// per process).
bool fused_page_cipher_available() noexcept;

// Requires fused_page_cipher_available().
FusedPageKeys derive_fused_page_keys(KeyView page_dek, KeyView page_mac_key,
                                     std::uint32_t mac_context) noexcept;

}  // namespace orvanta
