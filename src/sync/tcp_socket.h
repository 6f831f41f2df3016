// The TCP sockets of a sync run: literal socket addresses only (never a name
// lookup), a connect bounded in time, the session's socket options, and a
// listener that accepts one connection.
//
// Layer: sync (platform part, POSIX).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/io_error.h"
#include "common/result.h"
#include "io/posix_file.h"

namespace orvanta::sync {

// Every wait of a run after the connection exists, and the connect itself.
inline constexpr std::chrono::seconds kSyncSocketTimeout{30};
inline constexpr std::uint16_t kDefaultListenPort = 4248;

// An IPv4 or IPv6 address and port.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  // "a.b.c.d:port" or "[v6]:port".
  std::string text() const;
  std::uint16_t port() const noexcept;
};

// "a.b.c.d:port" or "[v6]:port" with a decimal port; anything else (a host
// name included) is an error of the invalid-input kind.
Result<SocketAddress, IoError> parse_socket_address(std::string_view text);

// Connects within `timeout`; the socket is blocking again when returned.
Result<FileDescriptor, IoError> tcp_connect(const SocketAddress& address,
                                            std::chrono::milliseconds timeout);

// No delay, and receive and send time-outs of kSyncSocketTimeout.
Result<void, IoError> configure_sync_socket(int socket);

// A listener on 0.0.0.0 and `port` (0: a free port the system chooses).
Result<FileDescriptor, IoError> tcp_listen(std::uint16_t port);

// The next connection and its peer's address. The wait has no time limit; a
// signal does not end it, a cancelled one does (CancelSocketWaits).
Result<std::pair<FileDescriptor, SocketAddress>, IoError> tcp_accept(int listener);

Result<SocketAddress, IoError> local_address(int socket);

}  // namespace orvanta::sync
