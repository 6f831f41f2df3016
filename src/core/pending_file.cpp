#include "core/pending_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "core/descriptor_io.h"
#include "core/durable_file.h"
#include "core/fault_point.h"
#include "io/file_header.h"
#include "io/standard_descriptors.h"

namespace orvanta {
namespace {

// Times the exclusive-create road creates the target again after a create
// judging the path took its empty file for remains and removed it.
constexpr int kExclusiveCreateAttempts = 16;
constexpr std::size_t kCopyChunk = 64 * 1024;
// The bytes the exclusive-create road writes last: a data file's header.
constexpr std::uint64_t kHeadLast = FileHeader::kSize;

std::unexpected<IoError> unexpected_os_error() { return std::unexpected(IoError::last_os_error()); }

std::string proc_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

// open(O_TMPFILE) errors that say the kernel or the file system has no
// unnamed files, rather than that the directory cannot take one.
bool no_unnamed_files(const IoError& error) {
  return error.kind == IoErrorKind::Unsupported || error.os_code == EOPNOTSUPP ||
         error.os_code == EISDIR || error.os_code == EINVAL;
}

// link/linkat errors that say the file system makes no hard links (FAT and
// exFAT answer EPERM).
bool hard_links_refused(const IoError& error) {
  return error.os_code == EPERM || error.os_code == EOPNOTSUPP;
}

// renameat2 errors that say RENAME_NOREPLACE is not offered here (an old
// kernel, a FUSE file system without it).
bool no_rename_noreplace(const IoError& error) {
  return error.os_code == EINVAL || error.os_code == ENOSYS || error.os_code == EOPNOTSUPP;
}

// An error of naming `target`, saying which file; an already-exists error
// stays as it is, for callers to word.
IoError naming_error(const std::string& target, const IoError& cause) {
  if (cause.kind == IoErrorKind::AlreadyExists) return cause;
  return IoError::custom(cause.kind, fmt::format("cannot create {}: {}", target, cause.display()));
}

Result<void, IoError> reach(std::string_view faults, std::string_view step) {
  return fault_point(fmt::format("{}.{}", faults, step));
}

Result<void, IoError> fill_and_sync(int fd, std::span<const std::uint8_t> bytes,
                                    std::string_view faults) {
  ORV_CHECK(reach(faults, "write"));
  ORV_CHECK(write_all(fd, bytes));
  ORV_CHECK(reach(faults, "sync"));
  return full_sync(fd);
}

bool proc_reaches(int fd) {
  struct stat through_proc {};
  struct stat direct {};
  return ::stat(proc_path(fd).c_str(), &through_proc) == 0 && ::fstat(fd, &direct) == 0 &&
         through_proc.st_dev == direct.st_dev && through_proc.st_ino == direct.st_ino;
}

// The unnamed road; none when the system does not offer it, or offers no
// /proc through which to name the file (and open it again).
Result<std::optional<FileDescriptor>, IoError> open_unnamed(const std::string& target,
                                                            std::string_view faults) {
  auto opened = [&]() -> Result<FileDescriptor, IoError> {
    ORV_CHECK(reach(faults, "open_unnamed"));
    return open_path(parent_directory(target), O_TMPFILE | O_RDWR, kPrivateFileMode);
  }();
  if (!opened) {
    if (no_unnamed_files(opened.error())) return std::optional<FileDescriptor>();
    return std::unexpected(opened.error());
  }
  if (!proc_reaches(opened->get())) return std::optional<FileDescriptor>();
  return std::optional<FileDescriptor>(std::move(*opened));
}

bool same_file(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Copies bytes [from, to) of `source` to the same offsets of `dest`.
Result<void, IoError> copy_range(int source, int dest, std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint8_t> chunk(
      static_cast<std::size_t>(std::min<std::uint64_t>(to - from, kCopyChunk)));
  ORV_TRY(seek_to(dest, from));
  for (std::uint64_t at = from; at < to;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), to - at));
    ORV_CHECK(read_exact_at(source, at, std::span(chunk.data(), n)));
    ORV_CHECK(write_all(dest, std::span(chunk.data(), n)));
    at += n;
  }
  return {};
}

// Copies every byte of `source` into the empty `dest`, flushed, leaving its
// position at the end. The first kHeadLast bytes go last, after the rest is
// flushed: a file stopped while it is filled starts with zeros where a data
// file's header goes, which no database that was ever whole does, so that an
// open can tell it (unfinished_create.h). A smaller file is one write.
Result<void, IoError> copy_whole(int source, int dest, std::string_view faults) {
  const std::uint64_t size = ORV_TRY(file_length(source));
  const std::uint64_t head = std::min<std::uint64_t>(size, kHeadLast);
  if (head < size) {
    ORV_CHECK(copy_range(source, dest, head, size));
    ORV_CHECK(full_sync(dest));
    ORV_CHECK(reach(faults, "fill_head"));
  }
  ORV_CHECK(copy_range(source, dest, 0, head));
  ORV_TRY(seek_to(dest, size));
  return full_sync(dest);
}

// Unlinks `path` while it names the file open on `fd`.
void unlink_if_names(const std::string& path, int fd) {
  if (path_names_file(path, fd)) (void)::unlink(path.c_str());
}

// The road of a file system with neither hard links nor a rename that never
// replaces: creates `target` exclusively, locks it (a judge may hold it
// meanwhile, and remove it as remains while it is empty: then it is created
// again), and only then writes `source`'s bytes into it.
Result<PendingFile::Published, IoError> create_filled(const std::string& target, int source,
                                                      std::string_view faults) {
  for (int attempt = 0; attempt < kExclusiveCreateAttempts; ++attempt) {
    ORV_CHECK(reach(faults, "create_exclusive"));
    FileDescriptor fd = ORV_TRY(open_path(
        target, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, kPrivateFileMode));
    auto lock = [&]() -> Result<std::optional<FileDescriptor>, IoError> {
      ORV_CHECK(reach(faults, "lock_created"));
      return lock_named_file(target, fd.get());
    }();
    if (lock && !*lock) continue;
    auto filled = [&]() -> Result<void, IoError> {
      if (!lock) return std::unexpected(lock.error());
      return copy_whole(source, fd.get(), faults);
    }();
    if (!filled) {
      unlink_if_names(target, fd.get());
      return std::unexpected(filled.error());
    }
    return PendingFile::Published{std::move(fd), std::move(**lock)};
  }
  return std::unexpected(IoError::custom(
      IoErrorKind::Other, fmt::format("{} was removed while it was being created", target)));
}

}  // namespace

PendingFile::PendingFile(FileDescriptor fd, std::optional<std::string> temporary,
                         FileDescriptor guard, std::string_view faults)
    : fd_(std::move(fd)),
      temporary_(std::move(temporary)),
      guard_(std::move(guard)),
      faults_(faults) {}

PendingFile::~PendingFile() {
  // A temporary is unlinked only while its name is still this file's.
  if (temporary_ && fd_.valid()) unlink_if_names(*temporary_, fd_.get());
}

Result<PendingFile, IoError> PendingFile::prepare(const std::string& target,
                                                  std::span<const std::uint8_t> bytes,
                                                  std::string_view faults) {
  std::optional<FileDescriptor> unnamed = ORV_TRY(open_unnamed(target, faults));
  if (unnamed) {
    // Until it is linked the file has no name: a failure or a crash drops it.
    PendingFile file(std::move(*unnamed), std::nullopt, FileDescriptor(), faults);
    ORV_CHECK(fill_and_sync(file.fd(), bytes, faults));
    return file;
  }
  TemporaryFile temp =
      ORV_TRY(create_unique_temporary(target, fmt::format("{}.create_temporary", faults)));
  PendingFile file(std::move(temp.fd), std::move(temp.path), std::move(temp.lock), faults);
  ORV_CHECK(fill_and_sync(file.fd(), bytes, faults));
  return file;
}

Result<FileDescriptor, IoError> PendingFile::reopen() const {
  if (guard_.valid()) {
    // The description that holds the temporary's lock: a second one could
    // not take it.
    const int shared = ::fcntl(guard_.get(), F_DUPFD_CLOEXEC, kFirstPrivateDescriptor);
    if (shared < 0) return unexpected_os_error();
    return FileDescriptor(shared);
  }
  const std::string path = temporary_ ? *temporary_ : proc_path(fd_.get());
  // The temporary's name is opened without following a link; the /proc name
  // is itself a link to the open file.
  const int no_follow = temporary_ ? O_NOFOLLOW : 0;
  FileDescriptor second = ORV_TRY(open_path(path, O_RDONLY | O_NONBLOCK | no_follow));
  if (!same_file(second.get(), fd_.get())) {
    return std::unexpected(IoError::custom(
        IoErrorKind::Other, fmt::format("{} was replaced while it was being created", path)));
  }
  return second;
}

Result<std::optional<PendingFile::Published>, IoError> PendingFile::name(
    const std::string& target) {
  using Naming = std::optional<Published>;
  auto linked = [&]() -> Result<void, IoError> {
    ORV_CHECK(reach(faults_, "link"));
    const int rc = temporary_ ? ::link(temporary_->c_str(), target.c_str())
                              : ::linkat(AT_FDCWD, proc_path(fd_.get()).c_str(), AT_FDCWD,
                                         target.c_str(), AT_SYMLINK_FOLLOW);
    if (rc != 0) return unexpected_os_error();
    return {};
  }();
  if (linked) return Naming();
  if (!hard_links_refused(linked.error())) return std::unexpected(linked.error());
  if (temporary_) {
    auto renamed = [&]() -> Result<void, IoError> {
      ORV_CHECK(reach(faults_, "rename"));
      if (::renameat2(AT_FDCWD, temporary_->c_str(), AT_FDCWD, target.c_str(),
                      RENAME_NOREPLACE) != 0)
        return unexpected_os_error();
      return {};
    }();
    if (renamed) {
      temporary_.reset();  // the name is the target's now
      return Naming();
    }
    if (!no_rename_noreplace(renamed.error())) return std::unexpected(renamed.error());
  }
  // The bytes are read through a description opened now: a FUSE driver
  // (fusefat) reads back zeros, or refuses, through descriptions opened
  // before they were written.
  const std::string path = temporary_ ? *temporary_ : proc_path(fd_.get());
  FileDescriptor source =
      ORV_TRY(open_path(path, O_RDONLY | O_NONBLOCK | (temporary_ ? O_NOFOLLOW : 0)));
  if (!same_file(source.get(), fd_.get())) {
    return std::unexpected(IoError::custom(
        IoErrorKind::Other, fmt::format("{} was replaced while it was being created", path)));
  }
  return Naming(ORV_TRY(create_filled(target, source.get(), faults_)));
}

Result<PendingFile::Published, IoError> PendingFile::publish_locked(const std::string& target,
                                                                    FileDescriptor lock) && {
  auto named = name(target);
  if (temporary_) {
    unlink_if_names(*temporary_, fd_.get());
    temporary_.reset();
  }
  guard_.reset();
  if (!named) return std::unexpected(naming_error(target, named.error()));
  Published published = *named ? std::move(**named) : Published{std::move(fd_), std::move(lock)};
  auto synced = [&]() -> Result<void, IoError> {
    ORV_CHECK(reach(faults_, "sync_directory"));
    return fsync_parent_dir(target);
  }();
  if (!synced) {
    if (path_names_file(target, published.fd.get()) && ::unlink(target.c_str()) == 0)
      (void)fsync_parent_dir(target);
    return std::unexpected(naming_error(target, synced.error()));
  }
  return published;
}

Result<FileDescriptor, IoError> PendingFile::publish(const std::string& target) && {
  Published published = ORV_TRY(std::move(*this).publish_locked(target, FileDescriptor()));
  return std::move(published.fd);
}

}  // namespace orvanta
