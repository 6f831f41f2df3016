// The primitives of the Noise suite 25519_ChaChaPoly_BLAKE2s, on OpenSSL 3.0:
// BLAKE2s-256 as HASH, HMAC-BLAKE2s and the Noise HKDF built on it, X25519
// as DH and ChaCha20-Poly1305 as the AEAD (nonce: 4 zero bytes, then the
// 64-bit counter little-endian).
//
// Layer: sync.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include "common/result.h"
#include "common/secret_buffer.h"
#include "sync/sync_error.h"

namespace orvanta::sync {

inline constexpr std::size_t kNoiseHashLen = 32;
inline constexpr std::size_t kNoiseKeyLen = 32;
inline constexpr std::size_t kNoiseDhLen = 32;
inline constexpr std::size_t kNoiseTagLen = 16;

using NoiseHash = std::array<std::uint8_t, kNoiseHashLen>;
using NoisePublicKey = std::array<std::uint8_t, kNoiseDhLen>;
using ByteParts = std::initializer_list<std::span<const std::uint8_t>>;

// BLAKE2s-256 of the concatenated parts.
NoiseHash blake2s(ByteParts parts);

// HMAC-BLAKE2s of the concatenated parts under `key`, into `out`.
void hmac_blake2s(std::span<const std::uint8_t> key, ByteParts parts,
                  std::span<std::uint8_t, 32> out);

// Noise's HKDF(chaining_key, input_key_material, n) for n = 2 or 3: the
// outputs past n stay zero.
struct NoiseHkdfOutputs {
  Key256 first, second, third;
};
NoiseHkdfOutputs noise_hkdf(std::span<const std::uint8_t, 32> chaining_key,
                            std::span<const std::uint8_t> input_key_material, int outputs);

// An X25519 key pair; the private half is wiped on release.
class X25519KeyPair {
 public:
  static X25519KeyPair generate();
  static X25519KeyPair from_private(std::span<const std::uint8_t, 32> private_key);

  const NoisePublicKey& public_key() const noexcept { return public_; }
  // DH(private, peer). Fails for a peer key of small order, whose shared
  // secret would be all zeros.
  Result<Key256, SyncError> agree(std::span<const std::uint8_t, 32> peer_public) const;

 private:
  Key256 private_;
  NoisePublicKey public_{};
};

// One ChaCha20-Poly1305 context, set up once and re-keyed per message, so
// sealing and opening never allocate.
class ChaChaPoly {
 public:
  ChaChaPoly();
  ChaChaPoly(ChaChaPoly&&) noexcept;
  ChaChaPoly& operator=(ChaChaPoly&&) noexcept;
  ~ChaChaPoly();

  // `out` takes the ciphertext and then the 16-byte tag: plaintext.size() + 16.
  void seal(std::span<const std::uint8_t, 32> key, std::uint64_t nonce,
            std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
            std::span<std::uint8_t> out);
  // `ciphertext` ends with the tag; `out` takes ciphertext.size() - 16 bytes.
  // False when the tag does not authenticate; `out` is then wiped.
  bool open(std::span<const std::uint8_t, 32> key, std::uint64_t nonce,
            std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
            std::span<std::uint8_t> out);

 private:
  struct Free {
    void operator()(void* ctx) const noexcept;
  };
  std::unique_ptr<void, Free> ctx_;
};

}  // namespace orvanta::sync
