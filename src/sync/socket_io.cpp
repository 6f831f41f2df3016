/*
 * Moves whole buffers over a socket while keeping every wait inside wait_for_socket, where
 * cancellation and time limits are seen. The send and read loops wait, transfer what they can
 * without blocking and shrink the span until it is empty. The cancel token is per-thread state
 * that CancelSocketWaits swaps in and later restores. The time limit starts afresh with each wait,
 * so it bounds a stall and not the whole transfer.
 */
#include "sync/socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "sync/tcp_socket.h"

namespace orvanta::sync {
namespace {

thread_local CancelTokenRef t_wait_cancel;

// How long one poll(2) sleeps before the token is looked at again.
constexpr std::chrono::milliseconds kCancelSlice{200};

IoError peer_closed() {
  return IoError::custom(IoErrorKind::UnexpectedEof, "the peer closed the connection");
}

bool peer_gone(int code) {
  return code == EPIPE || code == ECONNRESET || code == ECONNABORTED;
}

}  // namespace

// The outer token is kept in previous_ and put back by the destructor, so scopes must end in
// reverse order and on the thread that opened them.
CancelSocketWaits::CancelSocketWaits(CancelTokenRef token)
    : previous_(std::exchange(t_wait_cancel, std::move(token))) {}

CancelSocketWaits::~CancelSocketWaits() { t_wait_cancel = std::move(previous_); }

Result<void, IoError> wait_for_socket(int socket, short events,
                                      std::optional<std::chrono::milliseconds> limit,
                                      const char* timeout_text) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Looked at before the deadline and before poll, so a cancel wins over a time-out and over a
    // socket that is already ready.
    if (cancel_requested(t_wait_cancel)) {
      return std::unexpected(
          IoError::custom(IoErrorKind::Interrupted, "the operation was cancelled"));
    }
    std::chrono::milliseconds slice = kCancelSlice;
    if (limit) {
      // Elapsed time is rounded down to whole milliseconds, so any wait that goes on has at least
      // 1 ms left and poll never gets a zero time-out. With a 30,000 ms limit and 29,900 ms gone,
      // the slice shrinks from 200 to 100 ms.
      const auto left = *limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start);
      if (left.count() <= 0) {
        return std::unexpected(IoError::custom(IoErrorKind::WouldBlock, timeout_text));
      }
      slice = std::min(slice, left);
    }
    pollfd ready{socket, events, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(slice.count()));
    // An interrupted poll or an expired slice goes round again; start is not reset, so signals
    // cannot stretch the limit.
    if (n < 0 && errno != EINTR) return std::unexpected(IoError::last_os_error());
    // An error or hang-up state is for the read or write that follows to say.
    if (n > 0) return {};
  }
}

Result<void, IoError> socket_send_all(int socket, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ORV_CHECK(wait_for_socket(socket, POLLOUT, kSyncSocketTimeout,
                              "the peer took no data for 30 seconds"));
    // MSG_DONTWAIT matters even after poll: a blocking send could sleep until the whole buffer is
    // taken, out of reach of the token and the limit.
    const ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (peer_gone(errno)) return std::unexpected(peer_closed());
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0)
      return std::unexpected(
          IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void, IoError> socket_read_exact(int socket, std::span<std::uint8_t> dest) {
  while (!dest.empty()) {
    ORV_CHECK(wait_for_socket(socket, POLLIN, kSyncSocketTimeout,
                              "the peer sent nothing for 30 seconds"));
    const ssize_t n = ::recv(socket, dest.data(), dest.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (peer_gone(errno)) return std::unexpected(peer_closed());
      return std::unexpected(IoError::last_os_error());
    }
    // Since dest is not empty, zero bytes can only mean that the peer ended the stream. Bytes read
    // earlier stay in dest, so its contents are incomplete after an error.
    if (n == 0) return std::unexpected(peer_closed());
    dest = dest.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace orvanta::sync
