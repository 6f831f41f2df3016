#include "sync/socket_io.h"

#include <sys/socket.h>

#include <cerrno>

#include "core/descriptor_io.h"

namespace orvanta::sync {

Result<void, IoError> socket_send_all(int socket, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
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
  return read_exact(socket, dest);
}

}  // namespace orvanta::sync
