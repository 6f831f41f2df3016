// When a key-slot store may be made anew, and the removal of one whose
// creation stopped before its bytes were in.
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>

#include "core/durable_file.h"
#include "core/key_slot_file_io.h"

namespace orvanta {

Result<bool, StorageError> creation_allowed(const std::string& path,
                                            const StoreCreationCheck& check) {
  if (!check) return true;
  if (ORV_TRY(regular_file_present(path))) return true;
  return check();
}

StorageError missing_store_refusal(std::string_view label, const std::string& path,
                                   std::string_view what) {
  return IoError::custom(IoErrorKind::NotFound,
                         fmt::format("the {} {} is missing: {} until the file is put back", label,
                                     path, what));
}

Result<bool, StorageError> discard_unfinished_store(const std::string& path,
                                                    const StoreCreationCheck& never_keyed) {
  Result<FileDescriptor, IoError> opened = open_key_slot_file(path);
  if (!opened) {
    if (opened.error().kind == IoErrorKind::NotFound) return false;
    return std::unexpected(opened.error());
  }
  if (ORV_TRY(file_length(opened->get())) >= kKeySlotHeaderAreaSize) return false;
  // A maker that names the file before filling it holds its lock until the
  // bytes are in: the length is judged again once the lock is ours.
  std::optional<FileDescriptor> lock = ORV_TRY(lock_named_file(path, opened->get()));
  if (!lock) return false;
  if (ORV_TRY(file_length(opened->get())) >= kKeySlotHeaderAreaSize) return false;
  if (!ORV_TRY(never_keyed())) return false;
  if (!path_names_file(path, opened->get())) return false;
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(IoError::last_os_error());
  }
  ORV_CHECK(fsync_parent_dir(path));
  return true;
}

}  // namespace orvanta
