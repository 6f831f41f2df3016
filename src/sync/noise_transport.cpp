#include "sync/noise_transport.h"

#include <fmt/core.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/endian.h"
#include "sync/socket_io.h"

namespace orvanta::sync {
namespace {

constexpr std::size_t kLengthPrefix = 4;  // N
constexpr std::size_t kChunkPrefix = 2;   // C
constexpr std::size_t kWireBuffer = kLengthPrefix + kChunkPrefix + kNoiseMaxMessage;

}  // namespace

NoiseTransport::NoiseTransport(FileDescriptor socket, NoiseTransportState state)
    : state_(std::move(state)),
      socket_(std::move(socket)),
      wire_(std::make_unique<std::uint8_t[]>(kWireBuffer)),
      plain_(kNoiseMaxMessage) {}

NoiseTransport::~NoiseTransport() = default;

Result<void, SyncError> NoiseTransport::send(const SyncMessage& message) {
  if (closed_.load(std::memory_order_acquire)) return fail(SyncError(SyncError::Closed{}));
  // Serialized before the lock: the lock covers only encryption and I/O, and
  // a message beyond the limits fails before any byte is written.
  const Bytes frame = ORV_TRY(encode_sync_message(message));
  std::lock_guard lock(mutex_);
  return write_record(frame);
}

Result<void, SyncError> NoiseTransport::write_record(std::span<const std::uint8_t> message) {
  const int fd = socket_.get();
  std::uint8_t* wire = wire_.get();
  store_u32_le(wire, static_cast<std::uint32_t>(message.size()));
  std::size_t prefix = kLengthPrefix;  // N goes out with the first chunk
  if (message.empty()) {
    ORV_CHECK(socket_send_all(fd, std::span(wire, prefix)));
    return {};
  }
  for (std::size_t at = 0; at < message.size(); at += kNoiseChunkPlaintext) {
    const std::span<const std::uint8_t> slice =
        message.subspan(at, std::min(kNoiseChunkPlaintext, message.size() - at));
    std::uint8_t* chunk = wire + prefix;
    const std::size_t c = ORV_TRY(
        state_.send.encrypt_with_ad({}, slice, std::span(chunk + kChunkPrefix, kNoiseMaxMessage)));
    store_u16_le(chunk, static_cast<std::uint16_t>(c));
    ORV_CHECK(socket_send_all(fd, std::span(wire, prefix + kChunkPrefix + c)));
    prefix = 0;
  }
  return {};
}

Result<SyncMessage, SyncError> NoiseTransport::recv() {
  if (closed_.load(std::memory_order_acquire)) return fail(SyncError(SyncError::Closed{}));
  std::lock_guard lock(mutex_);
  Bytes message = ORV_TRY(read_record());
  SyncMessage decoded = ORV_TRY(decode_sync_message(std::move(message)));
  return decoded;
}

Result<Bytes, SyncError> NoiseTransport::read_record() {
  const int fd = socket_.get();
  std::uint8_t* wire = wire_.get();
  ORV_CHECK(socket_read_exact(fd, std::span(wire, kLengthPrefix)));
  const std::size_t n = load_u32_le(wire);
  // Checked before anything is allocated for the message.
  if (n > kMaxSyncMessage)
    return fail(SyncError::invalid_data(fmt::format("message too large: {} bytes", n)));
  Bytes message(n);
  std::size_t received = 0;
  while (received < n) {
    ORV_CHECK(socket_read_exact(fd, std::span(wire, kChunkPrefix)));
    const std::size_t c = load_u16_le(wire);
    ORV_CHECK(socket_read_exact(fd, std::span(wire, c)));
    // After the handshake a chunk that does not open was altered on its way
    // or is not the next one of this run: the run's fault, not the key's.
    auto opened = state_.recv.decrypt_with_ad({}, std::span(wire, c), plain_.span());
    if (!opened) {
      return fail(SyncError::invalid_data(
          "a record of the run failed authentication (altered in transit, or not the next "
          "one of this run)"));
    }
    const std::size_t p = *opened;
    if (p == 0) return fail(SyncError::invalid_data("Noise frame made no progress"));
    if (p > n - received)
      return fail(SyncError::invalid_data("Noise chunk exceeds the declared message length"));
    std::memcpy(message.data() + received, plain_.data(), p);
    received += p;
  }
  return message;
}

void NoiseTransport::close() noexcept {
  closed_.store(true, std::memory_order_release);
  std::lock_guard lock(mutex_);
  ::shutdown(socket_.get(), SHUT_RDWR);  // a socket already shut down is no failure here
}

}  // namespace orvanta::sync
