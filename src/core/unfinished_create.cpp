#include "core/unfinished_create.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "core/audit_format.h"
#include "core/descriptor_io.h"
#include "core/durable_file.h"
#include "core/fault_point.h"
#include "core/key_file_io.h"
#include "core/side_files.h"
#include "crypto/key_file.h"
#include "io/file_header.h"

namespace orvanta {
namespace {

// The data file opened and locked for judging. None when nothing there can
// be remains: no file, a symbolic link or other non-regular file (no create
// makes one), a file someone holds locked, or one that cannot be opened or
// locked (the create's own existence check then reports it).
std::optional<FileDescriptor> lock_for_judging(const std::string& path) {
  auto opened = open_path(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!opened) return std::nullopt;
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  for (;;) {
    if (::flock(opened->get(), LOCK_EX | LOCK_NB) == 0) return std::move(*opened);
    if (errno != EINTR) return std::nullopt;
  }
}

// What the remains say about their key file.
struct CreateRemains {
  std::optional<std::uint64_t> file_id;  // none for an empty data file
};

// Whether the locked file is remains (see the header); a read that fails
// means it is not.
std::optional<CreateRemains> judge_remains(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  if (st.st_size == 0) return CreateRemains{};
  if (st.st_size < static_cast<off_t>(FileHeader::kSize)) return std::nullopt;
  FileHeader::Bytes raw{};
  if (!read_exact(fd, raw)) return std::nullopt;
  auto header = FileHeader::parse(raw);
  if (!header || !header->never_committed()) return std::nullopt;
  return CreateRemains{header->file_id};
}

bool key_file_names(const std::string& key_file_path, std::uint64_t file_id) {
  auto image = read_key_file_bytes(key_file_path);
  if (!image) return false;
  auto parsed = KeyFile::parse(*image);
  return parsed && parsed->file_id == file_id;
}

}  // namespace

bool holds_unfinished_create(const std::string& database_path) {
  if (database_path.empty()) return false;
  const std::optional<FileDescriptor> held = lock_for_judging(database_path);
  if (!held) return false;
  const std::optional<CreateRemains> remains = judge_remains(held->get());
  if (!remains) return false;
  if (remains->file_id) return true;
  struct stat st {};
  return ::lstat(default_key_file_path(database_path).c_str(), &st) != 0 &&
         ::lstat(audit_log_path(database_path).c_str(), &st) != 0;
}

Result<void, StorageError> clear_unfinished_create(const std::string& database_path,
                                                   const std::string& key_file_path) {
  if (database_path.empty()) return {};
  const std::optional<FileDescriptor> held = lock_for_judging(database_path);
  if (!held) return {};
  const std::optional<CreateRemains> remains = judge_remains(held->get());
  // Under the lock no create or open is at work on this file (a create locks
  // its new file at once and fails if it cannot), but the path may have been
  // given to another file since it was opened.
  if (!remains || !path_names_file(database_path, held->get())) return {};

  // The key file's removal is made durable first: a crash in between then
  // leaves remains without a key file, never a key file without its remains.
  if (remains->file_id && key_file_names(key_file_path, *remains->file_id)) {
    ORV_CHECK(fault_point("unfinished_create.remove_key_file"));
    ORV_CHECK(remove_regular_file(key_file_path));
    ORV_CHECK(fsync_parent_dir(key_file_path));
  }
  ORV_CHECK(fault_point("unfinished_create.remove_data_file"));
  ORV_CHECK(remove_regular_file(database_path));
  return fsync_parent_dir(database_path);
}

}  // namespace orvanta
