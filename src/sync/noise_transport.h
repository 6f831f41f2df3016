// SyncTransport over a TCP socket after a Noise handshake.
//
// Record on the wire, one per message: the serialized message's length N
// (u32 little-endian, at most 64 MiB), then chunks until N plaintext bytes
// are carried, each a u16 little-endian ciphertext length C and C bytes: one
// Noise transport message of at most 65,519 plaintext bytes (C = P + 16)
// under the next nonce of the direction. N and every C travel in clear.
//
// One lock covers the cipher states and the socket, so records never
// interleave and nonces advance in the same order on both sides; send, recv
// and close may be called from several threads. A receive waits on the
// socket holding the lock, so a concurrent close waits for it, but close
// marks the transport closed first, so calls made after it fail at once.
//
// Layer: sync.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "io/posix_file.h"
#include "sync/noise_handshake.h"
#include "sync/sync_transport.h"

namespace orvanta::sync {

// Plaintext bytes of one chunk: the largest Noise message less the tag.
inline constexpr std::size_t kNoiseChunkPlaintext = kNoiseMaxMessage - kNoiseTagLen;

class NoiseTransport final : public SyncTransport {
 public:
  // Takes the connected socket and the state of the handshake run on it.
  NoiseTransport(FileDescriptor socket, NoiseTransportState state);
  // Closes the socket and wipes the cipher states.
  ~NoiseTransport() override;

  Result<void, SyncError> send(const SyncMessage& message) override;
  Result<SyncMessage, SyncError> recv() override;
  void close() noexcept override;

 private:
  Result<void, SyncError> write_record(std::span<const std::uint8_t> message);
  Result<Bytes, SyncError> read_record();

  std::mutex mutex_;
  NoiseTransportState state_;  // under mutex_
  FileDescriptor socket_;      // under mutex_
  std::atomic<bool> closed_{false};
  // One chunk on the wire (with room for N in front of the first) and one
  // chunk of plaintext, allocated once: no chunk allocates. Under mutex_.
  std::unique_ptr<std::uint8_t[]> wire_;
  SecretBuffer plain_;
};

}  // namespace orvanta::sync
