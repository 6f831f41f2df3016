// Thin wrappers over the POSIX file calls the storage engine makes on a data
// file: open and create, whole-file advisory locks, sizing, space reservation,
// positioned reads and durability flushes. Each turns errno into an IoError
// and retries calls that were interrupted by a signal.
//
// Layer: io (platform part). Calls the C library only.
//
// Files this layer creates hold encrypted pages: they are created with mode
// 0600 and never through a symbolic link (O_NOFOLLOW). Locks are flock locks on
// the open file description, never fcntl record locks, which a second
// descriptor of the same file in the same process would silently drop.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/io_error.h"
#include "common/process_id.h"
#include "common/result.h"

namespace orvanta {

// Owns one file descriptor and closes it when released.
class FileDescriptor {
 public:
  FileDescriptor() noexcept = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd), owner_(current_process_id()) {}
  FileDescriptor(FileDescriptor&& other) noexcept : owner_(other.owner_) { fd_ = other.release(); }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() noexcept;
  // Closes the descriptor now (errors of close are not reportable: the
  // descriptor is gone either way). In a process forked from the one that
  // opened it, the number is only forgotten: the child may have closed it
  // since and opened a file of its own under it (a daemon's closerange).
  void reset() noexcept;

 private:
  int fd_ = -1;
  std::int64_t owner_ = 0;  // the process that opened fd_
};

// Opens an existing data file for reading and writing.
Result<FileDescriptor, IoError> open_data_file(const std::string& path);
// Creates a new data file (mode 0600); fails with the already-exists kind when
// anything, a symbolic link included, is at `path`.
Result<FileDescriptor, IoError> create_data_file(const std::string& path);

// Takes an exclusive, non-blocking flock lock on the open file description.
// A lock held elsewhere is an error of the would-block kind.
Result<void, IoError> lock_file_exclusive(int fd);

// The file's length in bytes (fstat).
Result<std::uint64_t, IoError> file_length(int fd);
// Sets the file's length (ftruncate); growth reads back as zeros.
Result<void, IoError> set_file_length(int fd, std::uint64_t length);

// Reserves disk blocks for bytes [offset, offset + length), extending the file
// when the range passes its end (posix_fallocate). Returns 0 or an errno value,
// like posix_fallocate itself, so that it can stand in for an injected hook.
int reserve_file_space(int fd, std::int64_t offset, std::int64_t length) noexcept;

// Reads exactly dest.size() bytes at `offset` (pread); a file that ends first
// is an error of the unexpected-end-of-file kind.
Result<void, IoError> read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> dest);

// Writes every byte of `parts`, one after another, at `offset` (pwritev,
// continued after short writes).
Result<void, IoError> write_all_at(int fd, std::uint64_t offset,
                                   std::span<const std::span<const std::uint8_t>> parts);

// Flushes the file's data and metadata to stable storage (fsync).
Result<void, IoError> sync_file(int fd);
// Flushes the file's data and the metadata needed to read it back, such as its
// length (fdatasync).
Result<void, IoError> sync_file_data(int fd);
// Asks the kernel to start writing the dirty pages of bytes [offset, offset +
// length) to the device without waiting for them (sync_file_range with
// SYNC_FILE_RANGE_WRITE). Durability still needs a sync; this only lets the
// device work while the caller does, so that the later sync waits less.
void start_file_writeback(int fd, std::uint64_t offset, std::uint64_t length) noexcept;
// Asks the kernel to start reading bytes [offset, offset + length) into the
// page cache without waiting for them (posix_fadvise WILLNEED).
void start_file_read(int fd, std::uint64_t offset, std::uint64_t length) noexcept;

}  // namespace orvanta
