// The Noise handshake Noise_NNpsk0_25519_ChaChaPoly_BLAKE2s: no static keys,
// a fresh ephemeral X25519 key per side, and the 32-byte sync key mixed in
// as the pre-shared key before the first message:
//
//   -> psk, e
//   <- e, ee
//
// Only a peer holding the same sync key completes it. On a socket each
// handshake message travels as a u16 little-endian length and its bytes; the
// prologue and both payloads are empty.
//
// Layer: sync.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/result.h"
#include "common/secret_buffer.h"
#include "sync/noise_primitives.h"
#include "sync/noise_state.h"
#include "sync/sync_error.h"

namespace orvanta::sync {

inline constexpr std::string_view kNoiseProtocolName = "Noise_NNpsk0_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::size_t kSyncKeySize = 32;
using SyncKeyView = std::span<const std::uint8_t, kSyncKeySize>;

enum class NoiseRole : std::uint8_t { Initiator, Responder };

// What a test may fix in place of the defaults of a real session: the
// prologue (empty otherwise) and this side's ephemeral private key (fresh
// random otherwise). The payloads are the arguments of write_message.
struct NoiseHandshakeSetup {
  std::span<const std::uint8_t> prologue;
  std::optional<Key256> ephemeral_private;
};

// What a finished handshake yields: one cipher state per direction and the
// handshake hash.
struct NoiseTransportState {
  NoiseCipherState send;
  NoiseCipherState recv;
  NoiseHash handshake_hash{};
};

// One side of the handshake as a state machine over whole messages. The
// ephemeral private key, the chaining key and the cipher keys are wiped when
// it is released. A failed step ends it: every later step fails.
class NoiseHandshake {
 public:
  NoiseHandshake(NoiseRole role, SyncKeyView psk, const NoiseHandshakeSetup& setup = {});

  // This side's next message, written into `out` (at most 65,535 bytes are
  // used); returns its length.
  Result<std::size_t, SyncError> write_message(std::span<const std::uint8_t> payload,
                                               std::span<std::uint8_t> out);
  // Reads the peer's next message; its payload goes into `payload_out`.
  // Returns the payload length.
  Result<std::size_t, SyncError> read_message(std::span<const std::uint8_t> message,
                                              std::span<std::uint8_t> payload_out);

  bool finished() const noexcept { return next_message_ == 2 && !failed_; }
  const NoiseHash& handshake_hash() const noexcept { return symmetric_.handshake_hash(); }
  // The transport cipher states of this side; only once finished.
  NoiseTransportState into_transport() const;

 private:
  Result<void, SyncError> begin_step(bool writing);

  NoiseRole role_;
  std::size_t next_message_ = 0;
  bool failed_ = false;
  Key256 psk_;
  std::optional<Key256> fixed_ephemeral_;
  NoiseSymmetricState symmetric_;
  std::optional<X25519KeyPair> ephemeral_;
  std::optional<NoisePublicKey> remote_ephemeral_;
};

// The initiator's handshake over a connected socket. Fails with
// "connection lost (wrong sync key?)" when the responder's message cannot be
// read (it hangs up on a wrong key) and "decryption failed (wrong sync
// key?)" when it does not authenticate.
Result<NoiseTransportState, SyncError> noise_handshake(int socket, SyncKeyView key);
// The responder's mirror image; a wrong key fails at the initiator's message.
// Neither closes the socket: after a failure the caller drops it, and that
// hang-up is what an initiator with another key sees.
Result<NoiseTransportState, SyncError> noise_handshake_responder(int socket, SyncKeyView key);

}  // namespace orvanta::sync
