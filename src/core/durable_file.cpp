#include "core/durable_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "common/storage_error.h"
#include "core/descriptor_io.h"
#include "core/fault_point.h"
#include "core/pending_file.h"

namespace orvanta {
namespace {

constexpr int kNoFollow = O_NOFOLLOW | O_NONBLOCK;
constexpr int kMaxTemporaryAttempts = 1024;
constexpr std::size_t kDurableCopyChunk = 8192;

// One counter per process: concurrent replacements never pick the same name.
std::atomic<std::uint64_t> temporary_counter{0};

std::unexpected<IoError> unexpected_os_error() { return std::unexpected(IoError::last_os_error()); }

// Closing after a full flush: the descriptor is released whatever close
// reports, and a close error then says nothing more about durability.
Result<void, IoError> close_file(FileDescriptor& fd) {
  fd.reset();
  return {};
}

// lstat: the status of `path` itself, or none when nothing is there.
Result<std::optional<struct stat>, IoError> status_no_follow(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
  if (errno == ENOENT) return std::optional<struct stat>();
  return unexpected_os_error();
}

Result<void, IoError> require_regular(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unexpected_os_error();
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_regular_file(path));
  return {};
}

// Opens `path` with `flags` (a no-follow, non-blocking open) and refuses
// anything but a regular file.
Result<FileDescriptor, IoError> open_checked(const std::string& path, int flags, mode_t mode) {
  FileDescriptor fd = ORV_TRY(open_path(path, flags | kNoFollow, mode));
  ORV_CHECK(require_regular(fd.get(), path));
  return fd;
}

Result<void, IoError> unlink_path(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  return unexpected_os_error();
}

}  // namespace

Result<TemporaryFile, IoError> create_unique_temporary(const std::string& target,
                                                       std::string_view fault) {
  const auto pid = static_cast<long long>(::getpid());
  for (int attempt = 0; attempt < kMaxTemporaryAttempts; ++attempt) {
    std::string name = fmt::format("{}.tmp.{}.{}", target, pid, temporary_counter.fetch_add(1));
    ORV_CHECK(fault_point(fault));
    auto fd = open_path(name, O_RDWR | O_CREAT | O_EXCL | kNoFollow, kPrivateFileMode);
    if (!fd) {
      if (fd.error().kind != IoErrorKind::AlreadyExists) return std::unexpected(fd.error());
      continue;
    }
    // Another name is tried when this one no longer names the file once it
    // is locked: someone took it for abandoned in between (which a judge
    // checking that its maker is alive never does).
    auto lock = lock_named_file(name, fd->get());
    if (!lock) {
      if (path_names_file(name, fd->get())) (void)::unlink(name.c_str());
      return std::unexpected(lock.error());
    }
    if (*lock) return TemporaryFile{std::move(name), std::move(*fd), std::move(**lock)};
  }
  return std::unexpected(IoError::custom(IoErrorKind::AlreadyExists,
                                         "could not reserve a unique atomic-write temporary path"));
}

namespace {

// Steps between creating the temporary and renaming it over the target.
Result<void, IoError> fill_and_publish(TemporaryFile& temp, const std::string& target,
                                       std::span<const std::uint8_t> bytes) {
  ORV_CHECK(fault_point("atomic_write.inspect_target"));
  auto existing = ORV_TRY(status_no_follow(target));
  if (existing && !S_ISREG(existing->st_mode)) return std::unexpected(not_a_regular_file(target));
  ORV_CHECK(fault_point("atomic_write.write"));
  ORV_CHECK(write_all(temp.fd.get(), bytes));
  if (existing) {
    ORV_CHECK(fault_point("atomic_write.copy_mode"));
    ORV_CHECK(set_permission_bits(temp.fd.get(), existing->st_mode & 07777));
  }
  ORV_CHECK(fault_point("atomic_write.sync"));
  ORV_CHECK(full_sync(temp.fd.get()));
  ORV_CHECK(close_file(temp.fd));
  ORV_CHECK(fault_point("atomic_write.rename"));
  if (::rename(temp.path.c_str(), target.c_str()) != 0) return unexpected_os_error();
  return {};
}

}  // namespace

IoError not_a_regular_file(const std::string& path) {
  return IoError::custom(IoErrorKind::InvalidData, fmt::format("{} is not a regular file", path));
}

std::string parent_directory(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<ReplaceOutcome, IoError> atomic_write_file(const std::string& target,
                                                  std::span<const std::uint8_t> bytes) {
  TemporaryFile temp = ORV_TRY(create_unique_temporary(target, "atomic_write.create_temporary"));
  auto published = fill_and_publish(temp, target, bytes);
  temp.lock.reset();
  if (!published) {
    temp.fd.reset();
    auto removed = unlink_path(temp.path);
    if (!removed && removed.error().kind != IoErrorKind::NotFound)
      return std::unexpected(IoError::custom(
          IoErrorKind::Other,
          fmt::format("atomic replacement failed ({}); temporary-file cleanup also failed ({})",
                      published.error().display(), removed.error().display())));
    return std::unexpected(published.error());
  }
  ReplaceOutcome outcome;
  auto synced = [&]() -> Result<void, IoError> {
    ORV_CHECK(fault_point("atomic_write.sync_directory"));
    return fsync_parent_dir(target);
  }();
  if (!synced) outcome.directory_error = synced.error();
  return outcome;
}

Result<FileDescriptor, IoError> open_regular_file(const std::string& path, bool writable) {
  return open_checked(path, writable ? O_RDWR : O_RDONLY, 0);
}

Result<void, IoError> write_file_synced(const std::string& path,
                                        std::span<const std::uint8_t> bytes) {
  // Truncated only once it is known to be a regular file.
  FileDescriptor fd = ORV_TRY(open_checked(path, O_WRONLY | O_CREAT, kPrivateFileMode));
  ORV_CHECK(set_file_length(fd.get(), 0));
  ORV_CHECK(write_all(fd.get(), bytes));
  ORV_CHECK(full_sync(fd.get()));
  ORV_CHECK(close_file(fd));
  return fsync_parent_dir(path);
}

Result<void, IoError> append_file_synced(const std::string& path,
                                         std::span<const std::uint8_t> bytes) {
  FileDescriptor fd = ORV_TRY(open_checked(path, O_WRONLY | O_APPEND, 0));
  ORV_CHECK(write_all(fd.get(), bytes));
  ORV_CHECK(full_sync(fd.get()));
  return close_file(fd);
}

Result<void, IoError> fsync_parent_dir(const std::string& path) {
  FileDescriptor dir =
      ORV_TRY(open_path(parent_directory(path), O_RDONLY | O_DIRECTORY, 0));
  ORV_CHECK(full_sync(dir.get()));
  return close_file(dir);
}

namespace {

Result<void, IoError> copy_contents(int from, int to) {
  std::array<std::uint8_t, kDurableCopyChunk> chunk{};
  for (;;) {
    std::size_t n = ORV_TRY(read_some(from, chunk));
    if (n == 0) return {};
    ORV_CHECK(write_all(to, std::span<const std::uint8_t>(chunk.data(), n)));
  }
}

}  // namespace

Result<void, IoError> copy_file_with_mode(const std::string& source,
                                          const std::string& destination) {
  FileDescriptor from = ORV_TRY(open_regular_file(source, false));
  mode_t bits = ORV_TRY(permission_bits(from.get()));
  FileDescriptor to = ORV_TRY(
      open_path(destination, O_WRONLY | O_CREAT | O_EXCL | kNoFollow, kPrivateFileMode));
  auto copied = [&]() -> Result<void, IoError> {
    ORV_CHECK(copy_contents(from.get(), to.get()));
    ORV_CHECK(set_permission_bits(to.get(), bits));
    return full_sync(to.get());
  }();
  if (!copied) {
    to.reset();
    (void)unlink_path(destination);
    return std::unexpected(copied.error());
  }
  return close_file(to);
}

Result<bool, IoError> path_exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return unexpected_os_error();
}

Result<void, IoError> set_file_len(const std::string& path, std::uint64_t length) {
  FileDescriptor fd = ORV_TRY(open_checked(path, O_WRONLY, 0));
  ORV_CHECK(set_file_length(fd.get(), length));
  ORV_CHECK(full_sync(fd.get()));
  return close_file(fd);
}

Result<void, IoError> write_file_at(const std::string& path, std::uint64_t offset,
                                    std::span<const std::uint8_t, 512> bytes) {
  FileDescriptor fd = ORV_TRY(open_checked(path, O_WRONLY, 0));
  ORV_TRY(seek_to(fd.get(), offset));
  ORV_CHECK(write_all(fd.get(), bytes));
  ORV_CHECK(full_sync(fd.get()));
  return close_file(fd);
}

Result<FileDescriptor, IoError> create_whole_file(const std::string& path,
                                                  std::span<const std::uint8_t> bytes,
                                                  std::string_view faults) {
  PendingFile pending = ORV_TRY(PendingFile::prepare(path, bytes, faults));
  return std::move(pending).publish(path);
}

Result<void, IoError> create_file_synced(const std::string& path,
                                         std::span<const std::uint8_t, 172> bytes) {
  FileDescriptor fd = ORV_TRY(create_whole_file(path, bytes, "create_file"));
  return close_file(fd);
}

Result<FileDescriptor, StorageError> lock_database_file(const std::string& path, int data_fd) {
  // Whatever kind of file the data descriptor is open on, this is the same one
  // (checked below); kNoFollow never blocks, so a FIFO swapped in meanwhile
  // cannot hang the open.
  FileDescriptor lock = ORV_TRY(open_path(path, O_RDONLY | kNoFollow));
  struct stat locked {};
  struct stat data {};
  if (::fstat(lock.get(), &locked) != 0 || ::fstat(data_fd, &data) != 0)
    return std::unexpected(StorageError(IoError::last_os_error()));
  if (locked.st_dev != data.st_dev || locked.st_ino != data.st_ino) {
    return std::unexpected(StorageError(IoError::custom(
        IoErrorKind::Other, fmt::format("{} was replaced while it was being opened", path))));
  }
  ORV_CHECK(fault_point("database_lock.flock"));
  ORV_CHECK(fault_point("database_lock.flock"));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return lock;
  if (errno == EWOULDBLOCK) return std::unexpected(StorageError(StorageError::DatabaseLocked{}));
  return std::unexpected(StorageError(IoError::last_os_error()));
}

bool path_names_file(const std::string& path, int fd) {
  struct stat at {};
  struct stat open_file {};
  return ::lstat(path.c_str(), &at) == 0 && ::fstat(fd, &open_file) == 0 &&
         at.st_dev == open_file.st_dev && at.st_ino == open_file.st_ino;
}

Result<std::optional<FileDescriptor>, IoError> lock_named_file(const std::string& path,
                                                                    int fd) {
  auto lock = open_path(path, O_RDONLY | kNoFollow);
  if (!lock) {
    if (lock.error().kind == IoErrorKind::NotFound) return std::optional<FileDescriptor>();
    return std::unexpected(lock.error());
  }
  // Someone else's file at the path by now may be held locked for long: it
  // is not waited for.
  if (!path_names_file(path, fd) || !path_names_file(path, lock->get()))
    return std::optional<FileDescriptor>();
  for (;;) {
    if (::flock(lock->get(), LOCK_EX) == 0) break;
    if (errno != EINTR) return unexpected_os_error();
  }
  if (!path_names_file(path, fd)) return std::optional<FileDescriptor>();
  return std::optional<FileDescriptor>(std::move(*lock));
}

Result<bool, IoError> regular_file_present(const std::string& path) {
  auto st = ORV_TRY(status_no_follow(path));
  if (!st) return false;
  if (!S_ISREG(st->st_mode)) return std::unexpected(not_a_regular_file(path));
  return true;
}

Result<bool, IoError> remove_regular_file(const std::string& path) {
  if (!ORV_TRY(regular_file_present(path))) return false;
  ORV_CHECK(unlink_path(path));
  return true;
}

CreatedFiles::~CreatedFiles() { (void)remove_all(); }

void CreatedFiles::add(std::string path) { entries_.push_back({std::move(path), {}}); }

void CreatedFiles::add(std::string path, FileDescriptor held) {
  entries_.push_back({std::move(path), std::move(held)});
}

std::optional<std::string> CreatedFiles::first_gone() const {
  for (const Entry& entry : entries_)
    if (entry.held.valid() && !path_names_file(entry.path, entry.held.get())) return entry.path;
  return std::nullopt;
}

Result<void, IoError> CreatedFiles::remove_all() {
  std::optional<IoError> first;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    auto removed = [&]() -> Result<void, IoError> {
      ORV_CHECK(fault_point("created_files.remove"));
      // A path that no longer names the file made there is someone else's.
      if (it->held.valid() && !path_names_file(it->path, it->held.get())) return {};
      if (::remove(it->path.c_str()) == 0 || errno == ENOENT) return fsync_parent_dir(it->path);
      return unexpected_os_error();
    }();
    if (!removed && !first) first = removed.error();
  }
  entries_.clear();
  if (first) return std::unexpected(std::move(*first));
  return {};
}

}  // namespace orvanta
