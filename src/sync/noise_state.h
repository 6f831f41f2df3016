// The CipherState and SymmetricState objects of the Noise framework, for the
// suite 25519_ChaChaPoly_BLAKE2s.
//
// Layer: sync.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "common/secret_buffer.h"
#include "sync/noise_primitives.h"
#include "sync/sync_error.h"

namespace orvanta::sync {

// The largest Noise message, handshake or transport, in bytes.
inline constexpr std::size_t kNoiseMaxMessage = 65'535;

// A key (or none) and its nonce counter. The key is wiped on release.
class NoiseCipherState {
 public:
  NoiseCipherState() = default;

  // Sets the key and restarts the nonce at 0.
  void initialize_key(std::span<const std::uint8_t, 32> key);
  bool has_key() const noexcept { return has_key_; }

  // Without a key both copy their input unchanged. With one, encryption
  // writes ciphertext and tag (input + 16 bytes) and advances the nonce;
  // decryption checks the tag before it writes anything the caller may use
  // and advances the nonce only on success. Both refuse the reserved nonce
  // 2^64 - 1. `out` must be large enough; the result is the bytes written.
  Result<std::size_t, SyncError> encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                 std::span<const std::uint8_t> plaintext,
                                                 std::span<std::uint8_t> out);
  Result<std::size_t, SyncError> decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                 std::span<const std::uint8_t> ciphertext,
                                                 std::span<std::uint8_t> out);

  std::uint64_t nonce() const noexcept { return n_; }
  // For tests of the nonce limit only.
  void set_nonce_for_test(std::uint64_t n) noexcept { n_ = n; }

 private:
  Key256 k_;
  bool has_key_ = false;
  std::uint64_t n_ = 0;
  ChaChaPoly aead_;
};

// The chaining key, the handshake hash and the cipher state of a handshake.
class NoiseSymmetricState {
 public:
  explicit NoiseSymmetricState(std::string_view protocol_name);

  void mix_key(std::span<const std::uint8_t> input_key_material);
  void mix_hash(std::span<const std::uint8_t> data);
  void mix_key_and_hash(std::span<const std::uint8_t> input_key_material);
  const NoiseHash& handshake_hash() const noexcept { return h_; }

  // Encrypts (or, before any key, copies) and hashes the result.
  Result<std::size_t, SyncError> encrypt_and_hash(std::span<const std::uint8_t> plaintext,
                                                  std::span<std::uint8_t> out);
  Result<std::size_t, SyncError> decrypt_and_hash(std::span<const std::uint8_t> ciphertext,
                                                  std::span<std::uint8_t> out);
  // Bytes that encrypt_and_hash adds to a payload now: 16 with a key, else 0.
  std::size_t overhead() const noexcept { return cipher_.has_key() ? kNoiseTagLen : 0; }

  // The two transport cipher states: the initiator's sending one first.
  std::pair<NoiseCipherState, NoiseCipherState> split() const;

 private:
  Key256 ck_;
  NoiseHash h_{};
  NoiseCipherState cipher_;
};

}  // namespace orvanta::sync
