// AES-256 in counter mode: the 16-byte initial counter block is a 128-bit
// big-endian integer C, keystream block i is AES(key, C + i mod 2^128), and
// the carry runs through all 128 bits.
//
// Each thread keeps one OpenSSL cipher context, so a call allocates nothing.
// The key schedule is expanded inside each call and overwritten at its end,
// together with any unused keystream remnant. AES-NI is used when the
// processor has it (OpenSSL decides once per process), a constant-time
// software AES otherwise.
//
// Layer: crypto.
#pragma once

#include <cstdint>
#include <span>

#include "crypto/secret_key.h"

namespace orvanta {

inline constexpr std::size_t kAesCtrIvSize = 16;

// out = in XOR keystream(key, iv). `out` has in.size() bytes and may be `in`.
void aes256_ctr_xor(KeyView key, std::span<const std::uint8_t, kAesCtrIvSize> iv,
                    std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

// The same for many messages under one key: the key schedule is expanded once
// when the session starts, in a context of its own that OpenSSL wipes when the
// session ends. One thread uses a session at a time.
class AesCtrSession {
 public:
  explicit AesCtrSession(KeyView key);
  ~AesCtrSession();
  AesCtrSession(const AesCtrSession&) = delete;
  AesCtrSession& operator=(const AesCtrSession&) = delete;

  void xor_stream(std::span<const std::uint8_t, kAesCtrIvSize> iv,
                  std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

 private:
  void* ctx_;  // its own EVP_CIPHER_CTX
};

}  // namespace orvanta
