/*
 * Wraps positioned I/O, sizing, locking and flushing on raw descriptors, and moves ownership of a
 * descriptor between handles. Both ways of opening a file go through open_with, which hands a
 * fresh descriptor to off_standard_descriptors before a caller sees it. The functions that take a
 * plain int never close it, so the FileDescriptor that owns the number must outlive the call. The
 * two kernel hints near the end make one attempt and drop its result.
 */
#include "io/posix_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "io/standard_descriptors.h"

namespace orvanta {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this test a self-move would close the very descriptor it is about to take over.
  if (this != &other) {
    reset();
    // The owner is copied with the number, not looked up again: a handle moved inside a forked
    // child still names the parent, so reset() there leaves the number open.
    owner_ = other.owner_;
    fd_ = other.release();
  }
  return *this;
}

int FileDescriptor::release() noexcept { return std::exchange(fd_, -1); }

void FileDescriptor::reset() noexcept {
  // close is not retried on EINTR: on Linux the descriptor is released anyway
  // and a retry could close a descriptor another thread has just been given.
  if (fd_ < 0) return;
  // fd_ becomes -1 before the close, so a later reset() or the destructor finds nothing left to
  // close.
  const int fd = std::exchange(fd_, -1);
  if (owner_ == current_process_id()) ::close(fd);
}

namespace {

constexpr int kOpenFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;

Result<FileDescriptor, IoError> open_with(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    int fd = ::open(path.c_str(), flags, mode);
    // Ownership starts before the move off 0 to 2, so a failed move does not leak the descriptor.
    if (fd >= 0) return off_standard_descriptors(FileDescriptor(fd));
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
}

}  // namespace

Result<FileDescriptor, IoError> open_data_file(const std::string& path) {
  // The mode is read only when O_CREAT is set, so 0 has no effect here.
  return open_with(path, kOpenFlags, 0);
}

Result<FileDescriptor, IoError> create_data_file(const std::string& path) {
  // O_EXCL with O_CREAT also refuses a symbolic link at the path, dangling or not.
  return open_with(path, kOpenFlags | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
}

Result<void, IoError> lock_file_exclusive(int fd) {
  for (;;) {
    // With LOCK_NB a lock held elsewhere fails at once with EWOULDBLOCK, which leaves the loop as
    // an error.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
}

Result<std::uint64_t, IoError> file_length(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last_os_error());
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void, IoError> set_file_length(int fd, std::uint64_t length) {
  // off_t is signed, so a larger length would turn negative in the cast below.
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return std::unexpected(IoError::from_errno(EFBIG));
  for (;;) {
    if (::ftruncate(fd, static_cast<off_t>(length)) == 0) return {};
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
}

int reserve_file_space(int fd, std::int64_t offset, std::int64_t length) noexcept {
  for (;;) {
    // posix_fallocate returns its error number and does not set errno, so rc itself is compared.
    int rc = ::posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(length));
    if (rc != EINTR) return rc;
  }
}

Result<void, IoError> read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> dest) {
  constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  // Subtracting avoids a wrap in offset + size, and the first test keeps the subtraction from
  // going below zero. At kMaxOffset - 10, a read of 10 bytes passes and one of 11 is refused.
  if (offset > kMaxOffset || dest.size() > kMaxOffset - offset)
    return std::unexpected(IoError::from_errno(EINVAL));
  std::size_t done = 0;
  while (done < dest.size()) {
    // pread may return fewer bytes than asked. If 1000 of 4096 arrive, the next round asks for
    // 3096 at offset + 1000.
    ssize_t n = ::pread(fd, dest.data() + done, dest.size() - done,
                        static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0)
      return std::unexpected(
          IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void, IoError> write_all_at(int fd, std::uint64_t offset,
                                   std::span<const std::span<const std::uint8_t>> parts) {
  constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  constexpr std::size_t kMaxParts = 64;
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  if (offset > kMaxOffset || total > kMaxOffset - offset) {
    return std::unexpected(IoError::from_errno(EINVAL));
  }
  std::size_t index = 0;  // first part not yet written whole
  std::size_t skip = 0;   // bytes of parts[index] already written
  while (index < parts.size()) {
    iovec vec[kMaxParts];
    int count = 0;
    // At most 64 parts go into one call; the others wait for a later round, so 100 parts take at
    // least two.
    for (std::size_t i = index; i < parts.size() && count < static_cast<int>(kMaxParts); ++i) {
      const std::size_t from = i == index ? skip : 0;
      vec[count].iov_base = const_cast<std::uint8_t*>(parts[i].data() + from);
      vec[count].iov_len = parts[i].size() - from;
      ++count;
    }
    ssize_t n = ::pwritev(fd, vec, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) return std::unexpected(IoError::from_errno(EIO));
    offset += static_cast<std::uint64_t>(n);
    auto left = static_cast<std::size_t>(n);
    // Whole parts are stepped over, then the remainder goes to skip. With parts of 10 and 20 bytes
    // and 15 written, index becomes 1 and skip 5. Because of >=, empty and exactly finished parts
    // are passed too, so skip stays below the size of parts[index].
    while (index < parts.size() && left >= parts[index].size() - skip) {
      left -= parts[index].size() - skip;
      skip = 0;
      ++index;
    }
    skip += left;
  }
  return {};
}

Result<void, IoError> sync_file(int fd) {
  for (;;) {
    // Only EINTR is retried. After a real write error a second fsync on Linux can succeed although
    // the data was lost, so the first failure must reach the caller.
    if (::fsync(fd) == 0) return {};
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
}

Result<void, IoError> sync_file_data(int fd) {
  for (;;) {
    if (::fdatasync(fd) == 0) return {};
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
}

void start_file_writeback(int fd, std::uint64_t offset, std::uint64_t length) noexcept {
  // A hint: an error here (a device error, an unsupported file system) is
  // met again, and reported, by the sync that makes the data durable.
  (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

void start_file_read(int fd, std::uint64_t offset, std::uint64_t length) noexcept {
  // A hint: a read that fails here is met again by the access that needs it.
  (void)::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
}

}  // namespace orvanta
