/*
 * Keeps the running secrets of a Noise handshake and turns them into message encryption.
 * NoiseSymmetricState feeds each input into the chaining key, the hash or both, and re-keys its
 * NoiseCipherState from the result; messages are then bound to everything hashed so far, because
 * the hash is their associated data. Both sides must make the same calls in the same order, or
 * their keys and hashes part. split() ends the handshake with one cipher state per direction.
 */
#include "sync/noise_state.h"

#include <algorithm>
#include <limits>

#include "common/internal_error.h"

namespace orvanta::sync {
namespace {

// Counting stops here: 2^64 - 2 is the last nonce used, so the counter cannot wrap to 0 and repeat
// a nonce under the same key.
constexpr std::uint64_t kReservedNonce = std::numeric_limits<std::uint64_t>::max();

}  // namespace

void NoiseCipherState::initialize_key(std::span<const std::uint8_t, 32> key) {
  k_ = Key256(key);
  has_key_ = true;
  // Restarting at 0 is sound only because the key is new.
  n_ = 0;
}

Result<std::size_t, SyncError> NoiseCipherState::encrypt_with_ad(
    std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
    std::span<std::uint8_t> out) {
  if (!has_key_) {
    if (out.size() < plaintext.size()) unreachable("Noise output buffer too small");
    std::copy(plaintext.begin(), plaintext.end(), out.begin());
    return plaintext.size();
  }
  if (n_ == kReservedNonce) return fail(SyncError::handshake("nonce exhausted"));
  const std::size_t size = plaintext.size() + kNoiseTagLen;
  if (out.size() < size) unreachable("Noise output buffer too small");
  aead_.seal(k_.span(), n_, ad, plaintext, out.first(size));
  ++n_;
  return size;
}

Result<std::size_t, SyncError> NoiseCipherState::decrypt_with_ad(
    std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
    std::span<std::uint8_t> out) {
  if (!has_key_) {
    if (out.size() < ciphertext.size()) unreachable("Noise output buffer too small");
    std::copy(ciphertext.begin(), ciphertext.end(), out.begin());
    return ciphertext.size();
  }
  if (n_ == kReservedNonce) return fail(SyncError::handshake("nonce exhausted"));
  // A short ciphertext can come from the peer, so it is an error result, and it must be caught
  // before open(), which treats it as unreachable.
  if (ciphertext.size() < kNoiseTagLen) {
    return fail(SyncError::handshake("ciphertext shorter than the authentication tag"));
  }
  const std::size_t size = ciphertext.size() - kNoiseTagLen;
  if (out.size() < size) unreachable("Noise output buffer too small");
  if (!aead_.open(k_.span(), n_, ad, ciphertext, out.first(size))) {
    return fail(SyncError::handshake("decryption failed: authentication tag mismatch"));
  }
  ++n_;
  return size;
}

NoiseSymmetricState::NoiseSymmetricState(std::string_view protocol_name) {
  const std::span<const std::uint8_t> name(
      reinterpret_cast<const std::uint8_t*>(protocol_name.data()), protocol_name.size());
  // The 37-byte kNoiseProtocolName takes the hashing branch; names up to 32 bytes are used
  // directly.
  if (name.size() <= kNoiseHashLen) {
    std::copy(name.begin(), name.end(), h_.begin());  // zero-padded
  } else {
    h_ = blake2s({name});
  }
  ck_ = Key256(std::span<const std::uint8_t, 32>(h_));
}

void NoiseSymmetricState::mix_key(std::span<const std::uint8_t> input_key_material) {
  NoiseHkdfOutputs out = noise_hkdf(ck_.span(), input_key_material, 2);
  ck_ = out.first;
  cipher_.initialize_key(out.second.span());
}

void NoiseSymmetricState::mix_hash(std::span<const std::uint8_t> data) { h_ = blake2s({h_, data}); }

void NoiseSymmetricState::mix_key_and_hash(std::span<const std::uint8_t> input_key_material) {
  NoiseHkdfOutputs out = noise_hkdf(ck_.span(), input_key_material, 3);
  ck_ = out.first;
  // The second output goes into the hash and the third becomes the key; swapping them would break
  // agreement with the peer.
  mix_hash(out.second.span());
  cipher_.initialize_key(out.third.span());
}

Result<std::size_t, SyncError> NoiseSymmetricState::encrypt_and_hash(
    std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
  // h_ serves as associated data in its state before this message, and only then absorbs the
  // output.
  const std::size_t size = ORV_TRY(cipher_.encrypt_with_ad(h_, plaintext, out));
  mix_hash(out.first(size));
  return size;
}

Result<std::size_t, SyncError> NoiseSymmetricState::decrypt_and_hash(
    std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out) {
  const std::size_t size = ORV_TRY(cipher_.decrypt_with_ad(h_, ciphertext, out));
  // Hashes the bytes as received, matching what the sender hashed. out must not overlap
  // ciphertext, since it has been written by now. After a failed decryption h_ stays unchanged.
  mix_hash(ciphertext);
  return size;
}

std::pair<NoiseCipherState, NoiseCipherState> NoiseSymmetricState::split() const {
  // The same chaining key gives the same two keys at nonce 0 on each call, so only one result may
  // carry traffic.
  NoiseHkdfOutputs out = noise_hkdf(ck_.span(), {}, 2);
  std::pair<NoiseCipherState, NoiseCipherState> states;
  states.first.initialize_key(out.first.span());
  states.second.initialize_key(out.second.span());
  return states;
}

}  // namespace orvanta::sync
