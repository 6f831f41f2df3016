// When a key-slot store may be made anew, and the removal of one whose
// creation stopped before its bytes were in.
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>

#include "core/descriptor_io.h"
#include "core/durable_file.h"
#include "core/fault_point.h"
#include "core/key_slot_file_io.h"
#include "core/key_slot_format.h"
#include "core/side_files.h"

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

namespace {

// Whether the file looks as a creation stopped before its end leaves it on
// the roads that fill a named file: shorter than the header area, or with
// the head those roads write last still all zeros. No finished store does
// either: its first header copy is never zeros (a header update rewrites
// one copy at a time, each whole).
Result<bool, IoError> creation_unfinished(int fd) {
  if (ORV_TRY(file_length(fd)) < kKeySlotHeaderAreaSize) return true;
  return bytes_all_zero(fd, 0, kKeySlotCopySize);
}

}  // namespace

Result<bool, StorageError> discard_unfinished_store(const std::string& path,
                                                    const StoreCreationCheck& never_keyed) {
  Result<FileDescriptor, IoError> opened = open_key_slot_file(path);
  if (!opened) {
    if (opened.error().kind == IoErrorKind::NotFound) return false;
    return std::unexpected(naming_file(opened.error(), "cannot read", path));
  }
  if (!ORV_TRY(creation_unfinished(opened->get()))) return false;
  ORV_CHECK(fault_point("key_slot.discard.lock"));
  // A maker that names the file before filling it holds its lock until the
  // bytes are in: the file is judged again once the lock is ours.
  std::optional<FileDescriptor> lock = ORV_TRY(lock_named_file(path, opened->get()));
  if (!lock) return false;
  if (!ORV_TRY(creation_unfinished(opened->get()))) return false;
  // A store some committed row binds a key in is kept whatever its state:
  // its open then names it and says what to do.
  if (!ORV_TRY(never_keyed())) return false;
  if (!path_names_file(path, opened->get())) return false;
  ORV_CHECK(fault_point("key_slot.discard.unlink"));
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(IoError::last_os_error());
  }
  ORV_CHECK(fsync_parent_dir(path));
  return true;
}

}  // namespace orvanta
