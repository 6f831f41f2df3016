#include "core/pending_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <utility>

#include "core/descriptor_io.h"
#include "core/durable_file.h"
#include "core/fault_point.h"

namespace orvanta {
namespace {

std::unexpected<IoError> unexpected_os_error() { return std::unexpected(IoError::last_os_error()); }

std::string proc_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

// open(O_TMPFILE) errors that say the kernel or the file system has no
// unnamed files, rather than that the directory cannot take one.
bool no_unnamed_files(const IoError& error) {
  return error.kind == IoErrorKind::Unsupported || error.os_code == EOPNOTSUPP ||
         error.os_code == EISDIR || error.os_code == EINVAL;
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

}  // namespace

PendingFile::PendingFile(FileDescriptor fd, std::optional<std::string> temporary,
                         std::string_view faults)
    : fd_(std::move(fd)), temporary_(std::move(temporary)), faults_(faults) {}

PendingFile::~PendingFile() {
  // A temporary is unlinked only while its name is still this file's.
  if (temporary_ && fd_.valid() && path_names_file(*temporary_, fd_.get()))
    (void)::unlink(temporary_->c_str());
}

Result<PendingFile, IoError> PendingFile::prepare(const std::string& target,
                                                  std::span<const std::uint8_t> bytes,
                                                  std::string_view faults) {
  std::optional<FileDescriptor> unnamed = ORV_TRY(open_unnamed(target, faults));
  if (unnamed) {
    // Until it is linked the file has no name: a failure or a crash drops it.
    PendingFile file(std::move(*unnamed), std::nullopt, faults);
    ORV_CHECK(fill_and_sync(file.fd(), bytes, faults));
    return file;
  }
  TemporaryFile temp =
      ORV_TRY(create_unique_temporary(target, fmt::format("{}.create_temporary", faults)));
  PendingFile file(std::move(temp.fd), std::move(temp.path), faults);
  ORV_CHECK(fill_and_sync(file.fd(), bytes, faults));
  return file;
}

Result<FileDescriptor, IoError> PendingFile::reopen() const {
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

Result<FileDescriptor, IoError> PendingFile::publish(const std::string& target) && {
  auto linked = [&]() -> Result<void, IoError> {
    ORV_CHECK(reach(faults_, "link"));
    if (temporary_) {
      if (::link(temporary_->c_str(), target.c_str()) != 0) return unexpected_os_error();
      return {};
    }
    if (::linkat(AT_FDCWD, proc_path(fd_.get()).c_str(), AT_FDCWD, target.c_str(),
                 AT_SYMLINK_FOLLOW) != 0)
      return unexpected_os_error();
    return {};
  }();
  if (temporary_) {
    (void)::unlink(temporary_->c_str());
    temporary_.reset();
  }
  if (!linked) return std::unexpected(linked.error());
  FileDescriptor fd = std::move(fd_);
  auto synced = [&]() -> Result<void, IoError> {
    ORV_CHECK(reach(faults_, "sync_directory"));
    return fsync_parent_dir(target);
  }();
  if (!synced) {
    if (path_names_file(target, fd.get()) && ::unlink(target.c_str()) == 0)
      (void)fsync_parent_dir(target);
    return std::unexpected(synced.error());
  }
  return fd;
}

}  // namespace orvanta
