#include "core/new_data_file.h"

#include <fcntl.h>

#include <fmt/core.h>

#include <utility>

#include "core/durable_file.h"
#include "core/fault_point.h"
#include "core/pending_file.h"
#include "core/side_files.h"
#include "core/unfinished_create.h"

namespace orvanta {

Result<NewDataFile, StorageError> create_locked_data_file(const std::string& path,
                                                          std::span<const std::uint8_t> first_bytes,
                                                          std::string_view faults,
                                                          CreatedFiles& created,
                                                          CreateRemains* replaced) {
  PendingFile pending = ORV_TRY(PendingFile::prepare(path, first_bytes, faults));
  // No one else can reach the file yet: failing to lock it is no contention
  // but an error.
  ORV_CHECK(fault_point(fmt::format("{}.lock", faults)));
  FileDescriptor lock = ORV_TRY(pending.reopen());
  ORV_CHECK(lock_file_exclusive(lock.get()));
  // The remains go only once their successor is ready to take the path.
  if (replaced != nullptr) ORV_CHECK(replaced->remove());
  auto published = std::move(pending).publish(path);
  if (!published) {
    if (published.error().kind == IoErrorKind::AlreadyExists)
      return std::unexpected(StorageError(database_already_exists(path)));
    return std::unexpected(StorageError(std::move(published.error())));
  }
  created.add(path, FileDescriptor(::fcntl(lock.get(), F_DUPFD_CLOEXEC, 0)));
  return NewDataFile{std::move(*published), std::move(lock)};
}

}  // namespace orvanta
