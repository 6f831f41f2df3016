// AES-256 key wrap (RFC 3394, initial value A6A6A6A6A6A6A6A6) of 32-byte keys.
// A wrapped key is 40 bytes: the 8-byte integrity block and four 8-byte blocks.
//
// Layer: crypto. Runs the wrap over OpenSSL's AES-256 block cipher (in key_wrap.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.h"
#include "common/storage_error.h"
#include "crypto/secret_key.h"

namespace orvanta {

inline constexpr std::size_t kWrappedKeySize = 40;
using WrappedKey = std::array<std::uint8_t, kWrappedKeySize>;

WrappedKey wrap_key(KeyView kek, KeyView key);
// KeyUnwrapFailed when the recovered initial value is not A6A6A6A6A6A6A6A6
// (a wrong KEK or damaged bytes); no key bytes are returned then.
Result<SecretKey32, StorageError> unwrap_key(
    KeyView kek, std::span<const std::uint8_t, kWrappedKeySize> wrapped);

// unwrap_key for many keys wrapped under one KEK (a region's atom keys): the
// KEK's AES-256 decryption schedule is expanded once, into a cipher context
// of its own that OpenSSL wipes when the unwrapper is destroyed. One thread
// uses an unwrapper at a time.
class KeyUnwrapper {
 public:
  explicit KeyUnwrapper(KeyView kek);
  ~KeyUnwrapper();
  KeyUnwrapper(const KeyUnwrapper&) = delete;
  KeyUnwrapper& operator=(const KeyUnwrapper&) = delete;

  // The same result and integrity check as unwrap_key under the KEK.
  Result<SecretKey32, StorageError> unwrap(
      std::span<const std::uint8_t, kWrappedKeySize> wrapped);

 private:
  void* ctx_;  // its own EVP_CIPHER_CTX, keyed for decryption
};

}  // namespace orvanta
