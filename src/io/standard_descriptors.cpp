#include "io/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace orvanta {

namespace {

constexpr int kLastStandard = STDERR_FILENO;

// Puts /dev/null on standard number `fd`, open or closed. dup2 replaces an
// open `fd` in one step, so no other open of the process can take the number
// meanwhile. Without O_CLOEXEC: a child inherits its standard streams.
bool null_onto(int fd) noexcept {
  int null = -1;
  do {
    null = ::open("/dev/null", O_RDWR);
  } while (null < 0 && errno == EINTR);
  if (null < 0) return false;
  if (null == fd) return true;
  int placed = -1;
  do {
    placed = ::dup2(null, fd);
  } while (placed < 0 && errno == EINTR);
  // A /dev/null that landed on another closed standard number stays there.
  if (null > kLastStandard) ::close(null);
  return placed == fd;
}

}  // namespace

Result<FileDescriptor, IoError> off_standard_descriptors(FileDescriptor fd) {
  if (!fd.valid() || fd.get() > kLastStandard) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, kFirstPrivateDescriptor);
  if (moved < 0) return std::unexpected(IoError::last_os_error());
  FileDescriptor above(moved);
  // The duplicate shares the open file description, and with it any flock.
  const int low = fd.release();
  if (!null_onto(low)) ::close(low);
  return above;
}

void occupy_standard_descriptors() noexcept {
  for (int fd = 0; fd <= kLastStandard; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) (void)null_onto(fd);
  }
}

}  // namespace orvanta
