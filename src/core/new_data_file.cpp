#include "core/new_data_file.h"

#include <fcntl.h>

#include <fmt/core.h>

#include <utility>

#include "core/durable_file.h"
#include "core/fault_point.h"
#include "core/pending_file.h"
#include "core/side_files.h"
#include "core/unfinished_create.h"
#include "io/mmap_io.h"
#include "io/standard_descriptors.h"

namespace orvanta {
namespace {

// Reserves the blocks the data file's first mapping takes, so that a full
// disk fails the create before it has removed anything. The file keeps its
// length (the mapping grows it, and counts the space as fresh), unless the
// file system can only reserve by growing the file.
Result<void, IoError> reserve_first_mapping(int fd, std::string_view faults) {
  ORV_CHECK(fault_point(fmt::format("{}.reserve", faults)));
  const auto length = static_cast<off_t>(MmapIo::kMinMappedLen);
  for (;;) {
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EOPNOTSUPP) return std::unexpected(IoError::last_os_error());
    break;
  }
  const int rc = reserve_file_space(fd, 0, length);
  if (rc != 0) return std::unexpected(IoError::from_errno(rc));
  return {};
}

}  // namespace

Result<PreparedDataFile, StorageError> prepare_locked_data_file(
    const std::string& path, std::span<const std::uint8_t> first_bytes, std::string_view faults) {
  PendingFile pending = ORV_TRY(PendingFile::prepare(path, first_bytes, faults));
  // No one else can reach the file yet: failing to lock it is no contention
  // but an error.
  ORV_CHECK(fault_point(fmt::format("{}.lock", faults)));
  FileDescriptor lock = ORV_TRY(pending.reopen());
  ORV_CHECK(lock_file_exclusive(lock.get()));
  ORV_CHECK(reserve_first_mapping(pending.fd(), faults));
  return PreparedDataFile{std::move(pending), std::move(lock)};
}

Result<NewDataFile, StorageError> name_locked_data_file(PreparedDataFile file,
                                                        const std::string& path,
                                                        CreatedFiles& created,
                                                        CreateRemains* replaced) {
  // The remains go only once their successor is ready to take the path.
  if (replaced != nullptr) ORV_CHECK(replaced->remove());
  auto published = std::move(file.pending).publish_locked(path, std::move(file.lock));
  if (!published) {
    if (published.error().kind == IoErrorKind::AlreadyExists)
      return std::unexpected(StorageError(database_already_exists(path)));
    return std::unexpected(StorageError(std::move(published.error())));
  }
  created.add(path, FileDescriptor(::fcntl(published->lock.get(), F_DUPFD_CLOEXEC, kFirstPrivateDescriptor)));
  return NewDataFile{std::move(published->fd), std::move(published->lock)};
}

}  // namespace orvanta
