/*
 * Turns literal address text into socket addresses and opens the TCP sockets for both ends of a
 * sync run. The connecting end parses its address and hands it to tcp_connect; the listening end
 * calls tcp_listen, then tcp_accept. Connected and accepted sockets pass through a non-blocking
 * state and are blocking again when the caller gets them. Neither path sets send or receive time
 * limits, so configure_sync_socket has to be called on the resulting descriptor.
 */
#include "sync/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/core.h>

#include "sync/socket_io.h"

namespace orvanta::sync {
namespace {

std::unexpected<IoError> os_error() { return std::unexpected(IoError::last_os_error()); }

std::unexpected<IoError> invalid_address(std::string_view why) {
  return std::unexpected(IoError::custom(IoErrorKind::InvalidInput,
                                         fmt::format("invalid socket address: {}", why)));
}

Result<std::uint16_t, IoError> parse_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be consumed: from_chars stops at the first character that is no digit,
  // so for 80x the end pointer falls short of the text's end and the port is refused. 65535
  // passes, 65536 does not.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return invalid_address("the port is not a number from 0 to 65535");
  }
  return static_cast<std::uint16_t>(value);
}

Result<void, IoError> set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return os_error();
  // F_SETFL replaces the status flags as a set, so the ones just read are written back with only
  // O_NONBLOCK changed.
  const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  if (::fcntl(fd, F_SETFL, wanted) < 0) return os_error();
  return {};
}

}  // namespace

std::string SocketAddress::text() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, port());
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
  ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, port());
}

std::uint16_t SocketAddress::port() const noexcept {
  if (storage.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

Result<SocketAddress, IoError> parse_socket_address(std::string_view text) {
  SocketAddress address;
  std::string host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    // For [::1]:80 the bracket is at index 4, so the host is the 3 characters from index 1 and the
    // port text starts at index 6. The size test has to precede the read of text[close + 1], since
    // [::1] alone ends at the bracket.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return invalid_address("expected [IPv6 address]:port");
    }
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) {
      return invalid_address("not an IPv6 address");
    }
    const std::uint16_t port = ORV_TRY(parse_port(port_text));
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    address.length = sizeof(sockaddr_in6);
    return address;
  }
  // An unbracketed IPv6 text such as ::1:80 splits here into ::1 and 80, and inet_pton then
  // refuses the host as IPv4.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid_address("expected IPv4 address:port");
  host = std::string(text.substr(0, colon));
  port_text = text.substr(colon + 1);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) {
    return invalid_address("not an IPv4 address (host names are not resolved)");
  }
  const std::uint16_t port = ORV_TRY(parse_port(port_text));
  v4->sin_family = AF_INET;
  v4->sin_port = htons(port);
  address.length = sizeof(sockaddr_in);
  return address;
}

Result<FileDescriptor, IoError> tcp_connect(const SocketAddress& address,
                                            std::chrono::milliseconds timeout) {
  FileDescriptor socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return os_error();
  // A blocking connect would wait as long as the system likes; non-blocking, it returns at once
  // and the wait below applies the time limit.
  ORV_CHECK(set_blocking(socket.get(), false));
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage),
                address.length) != 0) {
    if (errno != EINPROGRESS) return os_error();
    auto ready = wait_for_socket(socket.get(), POLLOUT, timeout, "connect timed out");
    // The wait reports an expired limit as WouldBlock, which is turned into ETIMEDOUT so that the
    // caller sees a failed connect and not a call to repeat.
    if (!ready && ready.error().kind == IoErrorKind::WouldBlock) {
      return std::unexpected(IoError::from_errno(ETIMEDOUT));
    }
    if (!ready) return std::unexpected(std::move(ready).error());
    // A writable socket means the attempt has ended, not that it succeeded: a refused connection
    // wakes the wait too. SO_ERROR holds the outcome, 0 when the connection stands.
    int fault = 0;
    socklen_t size = sizeof fault;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &fault, &size) != 0) return os_error();
    if (fault != 0) return std::unexpected(IoError::from_errno(fault));
  }
  ORV_CHECK(set_blocking(socket.get(), true));
  return socket;
}

Result<void, IoError> configure_sync_socket(int socket) {
  const int on = 1;
  if (::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return os_error();
  timeval limit{};
  // The limit bounds each blocking receive or send, not a whole transfer; a call that runs out of
  // it with nothing moved fails with EAGAIN or EWOULDBLOCK.
  limit.tv_sec = kSyncSocketTimeout.count();
  if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return os_error();
  if (::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return os_error();
  return {};
}

Result<FileDescriptor, IoError> tcp_listen(std::uint16_t port) {
  FileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return os_error();
  const int on = 1;
  // Has to come before bind to have an effect: it lets the port be bound again while connections
  // of an earlier listener linger in TIME_WAIT.
  if (::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return os_error();
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(port);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return os_error();
  }
  if (::listen(listener.get(), 1) != 0) return os_error();
  return listener;
}

Result<std::pair<FileDescriptor, SocketAddress>, IoError> tcp_accept(int listener) {
  SocketAddress peer;
  for (;;) {
    ORV_CHECK(wait_for_socket(listener, POLLIN, std::nullopt, ""));
    // accept4 overwrites the length with the size of the peer's address, so the full capacity is
    // restored on each pass.
    peer.length = sizeof peer.storage;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer.storage), &peer.length,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      // Accepted sockets are blocking, as connected ones are.
      FileDescriptor accepted(fd);
      ORV_CHECK(set_blocking(accepted.get(), true));
      return std::pair{std::move(accepted), peer};
    }
    // A connection that went away between the wake-up and the accept.
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) {
      return os_error();
    }
  }
}

// After tcp_listen(0), this is how to learn which port the system chose.
Result<SocketAddress, IoError> local_address(int socket) {
  SocketAddress address;
  address.length = sizeof address.storage;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address.storage), &address.length) != 0) {
    return os_error();
  }
  return address;
}

}  // namespace orvanta::sync
