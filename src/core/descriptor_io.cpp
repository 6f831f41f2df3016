#include "core/descriptor_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include "io/standard_descriptors.h"

namespace orvanta {
namespace {

std::unexpected<IoError> os_error() { return std::unexpected(IoError::last_os_error()); }

Result<std::uint64_t, IoError> seek(int fd, off_t offset, int whence) {
  off_t at = ::lseek(fd, offset, whence);
  if (at < 0) return os_error();
  return static_cast<std::uint64_t>(at);
}

}  // namespace

Result<FileDescriptor, IoError> open_path(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return off_standard_descriptors(FileDescriptor(fd));
    if (errno != EINTR) return os_error();
  }
}

Result<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (n == 0)
      return std::unexpected(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::size_t, IoError> read_some(int fd, std::span<std::uint8_t> dest) {
  for (;;) {
    ssize_t n = ::read(fd, dest.data(), dest.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error();
  }
}

Result<void, IoError> read_exact(int fd, std::span<std::uint8_t> dest) {
  std::size_t done = 0;
  while (done < dest.size()) {
    std::size_t n = ORV_TRY(read_some(fd, dest.subspan(done)));
    if (n == 0)
      return std::unexpected(
          IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    done += n;
  }
  return {};
}

Result<bool, IoError> read_exact_at_or_end(int fd, std::uint64_t offset,
                                           std::span<std::uint8_t> dest) {
  Result<void, IoError> read = read_exact_at(fd, offset, dest);
  if (read) return true;
  if (read.error().kind == IoErrorKind::UnexpectedEof) return false;
  return std::unexpected(std::move(read.error()));
}

Result<bool, IoError> bytes_all_zero(int fd, std::uint64_t from, std::uint64_t to) {
  std::array<std::uint8_t, 65536> chunk{};
  for (std::uint64_t at = from; at < to;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), to - at));
    if (!ORV_TRY(read_exact_at_or_end(fd, at, std::span(chunk.data(), n)))) return false;
    if (std::any_of(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n),
                    [](std::uint8_t b) { return b != 0; }))
      return false;
    at += n;
  }
  return true;
}

Result<void, IoError> full_sync(int fd) {
  for (;;) {
#ifdef F_FULLFSYNC
    if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
#else
    if (::fsync(fd) == 0) return {};
#endif
    if (errno != EINTR) return os_error();
  }
}

Result<std::uint64_t, IoError> seek_to(int fd, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return std::unexpected(IoError::from_errno(EINVAL));
  return seek(fd, static_cast<off_t>(offset), SEEK_SET);
}

Result<std::uint64_t, IoError> seek_to_end(int fd) { return seek(fd, 0, SEEK_END); }

Result<std::uint64_t, IoError> current_position(int fd) { return seek(fd, 0, SEEK_CUR); }

Result<mode_t, IoError> permission_bits(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error();
  return static_cast<mode_t>(st.st_mode & 07777);
}

Result<void, IoError> set_permission_bits(int fd, mode_t bits) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error();
  if ((st.st_mode & 07777) == bits) return {};
  for (;;) {
    if (::fchmod(fd, bits) == 0) return {};
    if (errno == EINTR) continue;
    // To the file's owner, these say that the file system keeps no bits per
    // file (FAT: one mode for the whole mount; a FUSE driver without chmod).
    const bool no_bits_per_file =
        errno == ENOSYS || errno == EOPNOTSUPP || (errno == EPERM && st.st_uid == ::geteuid());
    if (no_bits_per_file) return {};
    return os_error();
  }
}

}  // namespace orvanta
