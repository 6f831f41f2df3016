// BLAKE3 in its three modes (plain hash, keyed hash, key derivation), one-shot
// and incremental, over the official C implementation (SIMD dispatched at run
// time). Digests default to 32 bytes; any length can be read from the
// extendable output, and a shorter output is a prefix of a longer one (a
// 28-byte Merkle digest is the first 28 bytes of the 32-byte hash).
//
// Layer: crypto.
#pragma once

#include <blake3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/secret_key.h"

namespace orvanta {

inline constexpr std::size_t kBlake3DigestSize = 32;
using Blake3Digest = std::array<std::uint8_t, kBlake3DigestSize>;

// An incremental BLAKE3 computation. Copyable (a copy continues on its own);
// never allocates. Keyed and derive-key states hold key material and are
// wiped when destroyed.
class Blake3Hasher {
 public:
  Blake3Hasher() noexcept;  // plain hash
  static Blake3Hasher keyed(KeyView key) noexcept;
  // Key derivation: `context` is a fixed, application-chosen string; the
  // input fed with update() is the key material.
  static Blake3Hasher derive_key(std::string_view context) noexcept;

  Blake3Hasher(const Blake3Hasher&) noexcept = default;
  Blake3Hasher& operator=(const Blake3Hasher&) noexcept = default;
  ~Blake3Hasher();

  void update(std::span<const std::uint8_t> bytes) noexcept;
  // Finishing does not change the state: more input may follow.
  Blake3Digest finalize() const noexcept;
  // Fills `out` with the first out.size() bytes of the extendable output.
  void finalize(std::span<std::uint8_t> out) const noexcept;

 private:
  blake3_hasher state_;
  bool holds_key_ = false;  // keyed or derive-key: wipe on destruction
};

Blake3Digest blake3_hash(std::span<const std::uint8_t> bytes) noexcept;
Blake3Digest blake3_keyed_hash(KeyView key, std::span<const std::uint8_t> bytes) noexcept;
// A 32-byte key derived from `key_material` under `context`.
SecretKey32 blake3_derive_key(std::string_view context,
                              std::span<const std::uint8_t> key_material) noexcept;

}  // namespace orvanta
