// Descriptor-level building blocks of the core's side-file code: whole reads
// and writes, seeks, full flushes and opens, each retrying calls that a signal
// interrupted and turning errno into an IoError.
//
// Layer: core (platform part). Calls the C library only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

#include "common/io_error.h"
#include "common/result.h"
#include "io/posix_file.h"

namespace orvanta {

// Permission bits of every file the core creates: owner read and write only.
inline constexpr mode_t kPrivateFileMode = 0600;
// Permission bits of the directories the core creates.
inline constexpr mode_t kPrivateDirectoryMode = 0700;

// open(2), retried on EINTR; O_CLOEXEC is always added.
Result<FileDescriptor, IoError> open_path(const std::string& path, int flags, mode_t mode = 0);

// Writes every byte; a write that makes no progress is an error of the
// write-zero kind.
Result<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes);
// One read(2); 0 at the end of the file.
Result<std::size_t, IoError> read_some(int fd, std::span<std::uint8_t> dest);
// Fills `dest`; a file that ends first is an error of the unexpected-end kind.
Result<void, IoError> read_exact(int fd, std::span<std::uint8_t> dest);
// Fills `dest` from `offset` (io's read_exact_at); false when the file ends
// first, which readers of a file that may be torn treat as "nothing here".
Result<bool, IoError> read_exact_at_or_end(int fd, std::uint64_t offset,
                                           std::span<std::uint8_t> dest);

// Whether bytes [from, to) of `fd` are all zero (a file that ends first says
// no).
Result<bool, IoError> bytes_all_zero(int fd, std::uint64_t from, std::uint64_t to);

// The strongest flush of data and metadata the platform offers (F_FULLFSYNC
// where it exists, which also empties the drive's cache; fsync elsewhere).
Result<void, IoError> full_sync(int fd);

// Moves the file position; the result is the new position.
Result<std::uint64_t, IoError> seek_to(int fd, std::uint64_t offset);
Result<std::uint64_t, IoError> seek_to_end(int fd);
// The current file position.
Result<std::uint64_t, IoError> current_position(int fd);

// Permission bits (the low 12 mode bits) of an open file.
Result<mode_t, IoError> permission_bits(int fd);
// fchmod(2), retried on EINTR; none when the file has the bits already. On a
// file system that keeps no bits per file (FAT, exFAT: the mount's mode for
// every file) the file keeps the bits it has.
Result<void, IoError> set_permission_bits(int fd, mode_t bits);

}  // namespace orvanta
