// Durable side-file helpers: every change to a side file of a database (key
// file, key backup, key stores, audit log and its rotation files) goes through
// these so that it is either fully present and durable or absent.
//
// Layer: core. Calls the C library (through descriptor_io.h) and the fault
// points of fault_point.h.
//
// Rules that hold for every helper:
//   - Files are created with permission bits 0600 (before the process's
//     creation mask), never through a symbolic link: creation uses O_EXCL or
//     a naming that never replaces (pending_file.h) where the file must be
//     new, and O_NOFOLLOW everywhere. A file that is replaced keeps its own
//     permission bits (where the file system keeps bits per file).
//   - A path that names anything but a regular file is refused with an error
//     of the invalid-data kind, "<path> is not a regular file".
//   - Durability is a full flush of the file and, for creations and renames,
//     of its parent directory. A directory D itself is flushed by calling
//     fsync_parent_dir on D + "/" + a child name that is never created.
//   - Interrupted system calls are retried; writes loop until every byte is
//     written. The helpers take no locks: callers serialise access to a file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "common/result.h"
#include "io/posix_file.h"

namespace orvanta {

class StorageError;

// The replacement happened; `directory_error` holds the failure to flush the
// parent directory afterwards, in which case the new content is in place but
// its directory entry may not survive a crash.
struct ReplaceOutcome {
  std::optional<IoError> directory_error;
  bool durable() const noexcept { return !directory_error.has_value(); }
};

// Replaces `target` with `bytes` through a uniquely named temporary
// (target + ".tmp." + pid + "." + counter) and a rename. An error means the
// target was not replaced and no temporary is left behind.
Result<ReplaceOutcome, IoError> atomic_write_file(const std::string& target,
                                                  std::span<const std::uint8_t> bytes);

// A new file (0600, open for reading and writing) named target + ".tmp." +
// pid + "." + counter, unique in this process and created exclusively; the
// fault point `fault` is reached before each attempt. While its maker lives
// the temporary is held locked (flock, exclusive) on an open file description
// of its own, `lock`, taken before its first byte is written: a temporary
// that no live process holds locked was abandoned (abandoned_temporaries.h).
struct TemporaryFile {
  std::string path;
  FileDescriptor fd;
  FileDescriptor lock;  // read-only, holds the lock; not the description `fd` is
};
Result<TemporaryFile, IoError> create_unique_temporary(const std::string& target,
                                                       std::string_view fault);

// Opens an existing regular file for reading (and writing when `writable`),
// refusing a final symbolic link and never blocking on a special file.
Result<FileDescriptor, IoError> open_regular_file(const std::string& path, bool writable);

// Creates (0600) or truncates `path`, writes `bytes`, flushes the file and
// its parent directory.
Result<void, IoError> write_file_synced(const std::string& path,
                                        std::span<const std::uint8_t> bytes);
// Appends `bytes` to an existing file and flushes it (no directory flush).
Result<void, IoError> append_file_synced(const std::string& path,
                                         std::span<const std::uint8_t> bytes);
// Flushes the directory that holds `path` ("." when `path` has no directory).
Result<void, IoError> fsync_parent_dir(const std::string& path);
// Copies a regular file to a new file `destination` in 8192-byte chunks and
// gives it the source's permission bits; a failed copy leaves no destination.
Result<void, IoError> copy_file_with_mode(const std::string& source,
                                          const std::string& destination);
// True when something is at `path` (following links), false when nothing is;
// any other failure (an unsearchable directory) is an error.
Result<bool, IoError> path_exists(const std::string& path);
// Sets the length of an existing regular file and flushes it.
Result<void, IoError> set_file_len(const std::string& path, std::uint64_t length);
// Writes 512 bytes at `offset` of an existing regular file and flushes it.
Result<void, IoError> write_file_at(const std::string& path, std::uint64_t offset,
                                    std::span<const std::uint8_t, 512> bytes);
// Creates `path` (0600) holding exactly `bytes` so that a crash leaves it whole
// or absent, never empty or torn (but on a file system with neither hard
// links nor a rename that never replaces: empty, see pending_file.h):
// PendingFile::prepare, then publish. Naming never replaces anything: an
// existing path, a symbolic link included, is an already-exists error. On
// failure nothing of this call is left at `path`.
//
// The result is the new file, open for reading and writing with its position
// after the bytes. The steps report the fault points of PendingFile::prepare
// and ::publish: `faults` + ".open_unnamed", ".write", ".sync", ".link",
// ".rename", ".create_exclusive", ".lock_created" and ".sync_directory".
Result<FileDescriptor, IoError> create_whole_file(const std::string& path,
                                                  std::span<const std::uint8_t> bytes,
                                                  std::string_view faults);
// create_whole_file for the 172 bytes of a key file (fault points
// "create_file.*"), the descriptor closed.
Result<void, IoError> create_file_synced(const std::string& path,
                                         std::span<const std::uint8_t, 172> bytes);
// Takes the database file's exclusive, non-blocking flock lock on an open file
// description of its own: `path` opened again (read-only, no link followed),
// checked to be the file `data_fd` is open on, and locked. The result holds
// the lock until it is closed; a lock held elsewhere is
// StorageError::DatabaseLocked.
//
// The data descriptor's description is also referenced by the file's mapping,
// and a mapping can outlive its process: whatever holds the address space at
// exit (a reader of /proc/<pid>, a vfork'd child before its exec) tears it down
// later, after the process was reaped. The lock's description is only ever in
// the descriptor table, which the exit closes before the process can be
// reaped, so a killed holder's lock is free once it is reaped.
// The fault point "database_lock.flock" is reached just before the lock is
// taken.
Result<FileDescriptor, StorageError> lock_database_file(const std::string& path, int data_fd);

// Whether `path` itself (a link not followed) is the file open on `fd`.
bool path_names_file(const std::string& path, int fd);
// A second, read-only description of the file `fd` is open on, opened at
// `path` (no link followed) and holding the file's exclusive flock lock,
// waited for: a new file's lock is held by no one but a judge, and only
// while it judges. None when by then `path` no longer names that file.
Result<std::optional<FileDescriptor>, IoError> lock_named_file(const std::string& path, int fd);

// The path without its last component; "." when there is none.
std::string parent_directory(const std::string& path);
// The error "<path> is not a regular file" (invalid data).
IoError not_a_regular_file(const std::string& path);
// Checks without following links that `path`, if present, is a regular file.
// Result: whether it is present.
Result<bool, IoError> regular_file_present(const std::string& path);
// Removes `path` if present, after checking that it is a regular file (not
// followed when a link). Result: whether something was removed.
Result<bool, IoError> remove_regular_file(const std::string& path);

// The files and directories an operation has created so far. An operation
// that fails removes them newest first (a file before the directory that
// holds it), then flushes their parent directories; one that succeeds calls
// keep(). Dropping the set without keep() removes them, errors ignored.
// A file recorded with a descriptor on it is removed only while its path
// still names that file (same device and inode): what another process put at
// the path since is never removed. The descriptor (a database file's lock,
// say) is held until the set is emptied.
class CreatedFiles {
 public:
  CreatedFiles() = default;
  CreatedFiles(const CreatedFiles&) = delete;
  CreatedFiles& operator=(const CreatedFiles&) = delete;
  ~CreatedFiles();

  // Records a path just created (a file or an empty directory).
  void add(std::string path);
  // Records a file just created, with a descriptor open on it.
  void add(std::string path, FileDescriptor held);
  // The first path recorded with a descriptor that no longer names the file
  // made there (someone removed or replaced it meanwhile); none when all do.
  std::optional<std::string> first_gone() const;
  // The operation succeeded: nothing is removed.
  void keep() noexcept { entries_.clear(); }
  // Removes every recorded path, newest first; the first error is returned
  // after every removal was tried. The set is empty afterwards.
  Result<void, IoError> remove_all();

 private:
  struct Entry {
    std::string path;
    FileDescriptor held;  // invalid for a path recorded without one
  };
  std::vector<Entry> entries_;
};

}  // namespace orvanta
