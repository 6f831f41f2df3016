#include "core/side_files.h"

#include <sys/stat.h>

#include <fmt/core.h>

#include "core/audit_format.h"
#include "core/durable_file.h"
#include "core/key_slot_paths.h"

namespace orvanta {

std::string default_key_file_path(const std::string& database_path) {
  return database_path + ".orvanta-keys";
}

std::vector<DatabaseFile> database_files(const std::string& database_path,
                                         const std::string& key_file_path) {
  std::vector<DatabaseFile> files{{"data file", database_path},
                                  {"key file", key_file_path},
                                  {"region key store", region_store_path(key_file_path)},
                                  {"atom key store", atom_store_path(key_file_path)}};
  const std::string log = audit_log_path(database_path);
  files.push_back({"audit log", log});
  files.push_back({"audit rotation journal", audit_rotation_work_path(log)});
  files.push_back({"audit upgrade image", audit_upgrade_image_path(log)});
  struct stat info {};
  for (std::uint32_t generation = 1;; ++generation) {
    std::string rotated = audit_generation_path(log, generation);
    if (::lstat(rotated.c_str(), &info) != 0) break;
    files.push_back({"rotated audit log", std::move(rotated)});
  }
  return files;
}

IoError database_already_exists(const std::string& database_path) {
  return IoError::custom(IoErrorKind::AlreadyExists,
                         fmt::format("database already exists at {}", database_path));
}

IoError database_path_is_link(const std::string& database_path, std::string_view verb) {
  return IoError::custom(
      IoErrorKind::InvalidInput,
      fmt::format("{} is a symbolic link; database files are not {} through links: name the file "
                  "it points to",
                  database_path, verb));
}

IoError no_database_at(const std::string& database_path) {
  return IoError::custom(IoErrorKind::NotFound,
                         fmt::format("no database exists at {}", database_path));
}

IoError naming_file(IoError error, std::string_view verb, const std::string& path) {
  if (!error.message.empty()) return error;
  return IoError::custom(error.kind, fmt::format("{} {}: {}", verb, path, error.display()));
}

bool is_symbolic_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

IoError leftover_side_file(std::string_view label, const std::string& path) {
  return IoError::custom(
      IoErrorKind::AlreadyExists,
      fmt::format("{} already exists at {}, but its database does not. It belongs to a database "
                  "that was deleted without it, or to a backup or compaction that did not "
                  "finish; move it aside to create a new one here.",
                  label, path));
}

namespace {

Result<void, StorageError> refuse_if_present(std::string_view label, const std::string& path) {
  bool present = ORV_TRY(path_exists(path));
  if (present) return std::unexpected(StorageError(leftover_side_file(label, path)));
  return {};
}

}  // namespace

Result<void, StorageError> refuse_leftover_audit_files(const std::string& database_path) {
  const std::string log = audit_log_path(database_path);
  ORV_CHECK(refuse_if_present("audit log", log));
  ORV_CHECK(refuse_if_present("audit rotation journal", audit_rotation_work_path(log)));
  return refuse_if_present("audit upgrade image", audit_upgrade_image_path(log));
}

Result<void, StorageError> refuse_leftover_side_files(const std::string& database_path,
                                                      const std::string& key_file_path,
                                                      ReplacedRemains replaced) {
  if (!database_path.empty() && is_symbolic_link(database_path))
    return std::unexpected(StorageError(database_path_is_link(database_path, "created")));
  // The database itself first: its side files are no leftovers then.
  if (!database_path.empty() && !replaced.data_file && ORV_TRY(path_exists(database_path))) {
    return std::unexpected(StorageError(database_already_exists(database_path)));
  }
  if (!replaced.key_file) ORV_CHECK(refuse_if_present("key file", key_file_path));
  if (!replaced.key_stores) {
    ORV_CHECK(refuse_if_present("region key store", region_store_path(key_file_path)));
    ORV_CHECK(refuse_if_present("atom key store", atom_store_path(key_file_path)));
  }
  if (database_path.empty()) return {};
  return refuse_leftover_audit_files(database_path);
}

}  // namespace orvanta
