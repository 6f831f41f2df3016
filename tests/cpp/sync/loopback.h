// A connected pair of TCP sockets on 127.0.0.1 for the transport tests, and a
// peer that speaks the record format by hand. Every socket gets send and
// receive time-outs, so a test that waits for bytes that never come fails
// instead of hanging.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "io/posix_file.h"
#include "sync/noise_handshake.h"
#include "sync/noise_transport.h"
#include "sync/socket_io.h"

namespace orvanta::sync::loopback {

inline constexpr int kSocketTimeoutSeconds = 20;

inline void check_os(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

inline void set_timeouts(int fd) {
  timeval tv{};
  tv.tv_sec = kSocketTimeoutSeconds;
  check_os(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0, "SO_RCVTIMEO");
  check_os(::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0, "SO_SNDTIMEO");
}

struct SocketPair {
  FileDescriptor initiator;  // the connecting side
  FileDescriptor responder;  // the accepted side
};

inline SocketPair loopback_pair() {
  FileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  check_os(listener.valid(), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;  // any free port
  check_os(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  check_os(::listen(listener.get(), 1) == 0, "listen");
  socklen_t len = sizeof addr;
  check_os(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0,
           "getsockname");
  SocketPair pair;
  pair.initiator = FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  check_os(pair.initiator.valid(), "socket");
  check_os(::connect(pair.initiator.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0,
           "connect");
  pair.responder = FileDescriptor(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  check_os(pair.responder.valid(), "accept");
  set_timeouts(pair.initiator.get());
  set_timeouts(pair.responder.get());
  return pair;
}

inline std::array<std::uint8_t, 32> key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> key;
  key.fill(fill);
  return key;
}

// Both handshakes, the responder's on another thread. A side that fails
// drops its socket, as a session does.
struct HandshakeOutcome {
  Result<NoiseTransportState, SyncError> initiator;
  Result<NoiseTransportState, SyncError> responder;
};

inline HandshakeOutcome run_handshakes(SocketPair& pair, SyncKeyView initiator_key,
                                       SyncKeyView responder_key) {
  auto responder = std::async(std::launch::async, [&] {
    auto result = noise_handshake_responder(pair.responder.get(), responder_key);
    if (!result) pair.responder.reset();
    return result;
  });
  auto initiator = noise_handshake(pair.initiator.get(), initiator_key);
  if (!initiator) pair.initiator.reset();
  return {std::move(initiator), responder.get()};
}

// One end of a connection that writes and reads records piece by piece with
// its own cipher states, to send what a well-behaved transport never would.
class RawPeer {
 public:
  RawPeer(FileDescriptor socket, NoiseTransportState state)
      : socket_(std::move(socket)), state_(std::move(state)) {}

  void send_bytes(std::span<const std::uint8_t> bytes) {
    ASSERT_TRUE(socket_send_all(socket_.get(), bytes));
  }
  void send_length(std::uint32_t n) {
    std::array<std::uint8_t, 4> le;
    store_u32_le(le.data(), n);
    send_bytes(le);
  }
  // One chunk: the plaintext sealed under the next nonce, with its length;
  // returns the chunk's bytes as sent.
  std::vector<std::uint8_t> sealed_chunk(std::span<const std::uint8_t> plaintext) {
    std::vector<std::uint8_t> chunk(2 + plaintext.size() + kNoiseTagLen);
    auto c = state_.send.encrypt_with_ad({}, plaintext, std::span(chunk).subspan(2));
    if (!c) throw std::runtime_error(c.error().message());
    store_u16_le(chunk.data(), static_cast<std::uint16_t>(*c));
    return chunk;
  }
  void send_chunk(std::span<const std::uint8_t> plaintext) { send_bytes(sealed_chunk(plaintext)); }
  // A whole record with the given chunk sizes, which add up to the frame.
  void send_record(std::span<const std::uint8_t> frame,
                   const std::vector<std::size_t>& chunk_sizes) {
    send_length(static_cast<std::uint32_t>(frame.size()));
    std::size_t at = 0;
    for (std::size_t size : chunk_sizes) {
      send_chunk(frame.subspan(at, size));
      at += size;
    }
  }

  // Reads one chunk: its ciphertext length C and the opened plaintext.
  std::pair<std::size_t, Bytes> read_chunk() {
    std::array<std::uint8_t, 2> le;
    if (!socket_read_exact(socket_.get(), le))
      throw std::runtime_error("chunk length not readable");
    std::vector<std::uint8_t> sealed(load_u16_le(le.data()));
    if (!socket_read_exact(socket_.get(), sealed)) throw std::runtime_error("chunk not readable");
    Bytes plain(sealed.size() - kNoiseTagLen);
    auto p = state_.recv.decrypt_with_ad({}, sealed, plain);
    if (!p) throw std::runtime_error(p.error().message());
    return {sealed.size(), std::move(plain)};
  }
  std::uint32_t read_length() {
    std::array<std::uint8_t, 4> le;
    if (!socket_read_exact(socket_.get(), le))
      throw std::runtime_error("record length not readable");
    return load_u32_le(le.data());
  }

  int fd() const { return socket_.get(); }

 private:
  FileDescriptor socket_;
  NoiseTransportState state_;
};

// A transport on the initiator's side and a raw peer on the responder's.
struct TransportAndPeer {
  std::unique_ptr<NoiseTransport> transport;
  std::unique_ptr<RawPeer> peer;
};

inline TransportAndPeer transport_and_raw_peer() {
  SocketPair pair = loopback_pair();
  const auto key = key_of(0x42);
  HandshakeOutcome outcome = run_handshakes(pair, key, key);
  if (!outcome.initiator || !outcome.responder) throw std::runtime_error("handshake failed");
  return {
      std::make_unique<NoiseTransport>(std::move(pair.initiator), std::move(*outcome.initiator)),
      std::make_unique<RawPeer>(std::move(pair.responder), std::move(*outcome.responder))};
}

}  // namespace orvanta::sync::loopback
