/*
 * Works out which files belong to a database path and refuses a create when leftovers are in the
 * way. Audit names derive from the database path and key store names from the key file path, so
 * the two groups can be tested separately. The refusals gather candidates as SideFile entries,
 * filter them by existence and turn whatever is found into a single error. The code only looks
 * files up; it does not create, change or remove them.
 */
#include "core/side_files.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/core.h>

#include <vector>

#include "core/audit_format.h"
#include "core/durable_file.h"
#include "core/key_slot_paths.h"

namespace orvanta {

// The suffix is appended rather than swapped for the extension, so a.db and a.dat get different
// key files.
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
  // Rotated logs are found by probing numbers from 1, and any lstat failure ends the search. With
  // generations 1, 2 and 4 on disk, only 1 and 2 are listed. A link that points nowhere still
  // counts as present, since lstat does not follow it.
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

// `verb` must be a past participle such as "created" to fit the sentence.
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
  // Text already in the error wins, so an error named further down does not get a second path
  // wrapped around it.
  if (!error.message.empty()) return error;
  return IoError::custom(error.kind, fmt::format("{} {}: {}", verb, path, error.display()));
}

// A failed lstat also gives false, so false does not tell whether anything exists at `path`.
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

// A name too long, said with the name: the side files' extensions make a
// name that fits the data file too long for them. Other failures of the
// look-up stay as they are, for the operation to name.
IoError too_long_named(IoError error, std::string_view verb, const std::string& path) {
  if (error.os_code != ENAMETOOLONG) return error;
  return naming_file(std::move(error), verb, path);
}

// `label` is a view and does not own its text; the entries built here use string literals, which
// outlive every list.
struct SideFile {
  std::string_view label;
  std::string path;
};

// Those of `files` that exist, in order; an error of the existence test is
// returned as it is.
Result<std::vector<const SideFile*>, StorageError> present(const std::vector<SideFile>& files) {
  // The pointers aim into `files`, so the caller's vector must stay alive and unchanged while the
  // result is used.
  std::vector<const SideFile*> out;
  for (const SideFile& file : files) {
    // The first look-up that fails ends the scan and hides files already found, so a failure is
    // reported instead of a partial list.
    auto exists = path_exists(file.path);
    if (!exists) {
      return std::unexpected(StorageError(too_long_named(
          std::move(exists).error(), fmt::format("cannot look for the {}", file.label), file.path)));
    }
    if (*exists) out.push_back(&file);
  }
  return out;
}

// One refusal naming every leftover at once, so that a single move clears
// them all: "key file A and region key store B already exist, ...".
Result<void, StorageError> refuse_present(const std::vector<SideFile>& files) {
  const std::vector<const SideFile*> found = ORV_TRY(present(files));
  if (found.empty()) return {};
  // A lone find gets the singular wording; the text further down is plural and fits two or more.
  if (found.size() == 1) {
    return std::unexpected(StorageError(leftover_side_file(found[0]->label, found[0]->path)));
  }
  std::string named;
  for (std::size_t i = 0; i < found.size(); ++i) {
    // The last name is joined with " and ", earlier ones with a comma: three finds read "A, B and
    // C", two read "A and B".
    if (i > 0) named += i + 1 == found.size() ? " and " : ", ";
    named += fmt::format("{} {}", found[i]->label, found[i]->path);
  }
  return std::unexpected(StorageError(IoError::custom(
      IoErrorKind::AlreadyExists,
      fmt::format("{} already exist, but their database does not. They belong to a database that "
                  "was deleted without them, or to a backup or compaction that did not finish; "
                  "move them aside to create a new one here.",
                  named))));
}

// Names the live log and its two work files, but not the rotated generations that database_files
// lists.
void add_audit_files(std::vector<SideFile>& files, const std::string& database_path) {
  const std::string log = audit_log_path(database_path);
  files.push_back({"audit log", log});
  files.push_back({"audit rotation journal", audit_rotation_work_path(log)});
  files.push_back({"audit upgrade image", audit_upgrade_image_path(log)});
}

}  // namespace

// Does not ask whether the database itself exists, and does not screen out an empty
// `database_path`.
Result<void, StorageError> refuse_leftover_audit_files(const std::string& database_path) {
  std::vector<SideFile> files;
  add_audit_files(files, database_path);
  return refuse_present(files);
}

Result<void, StorageError> refuse_leftover_side_files(const std::string& database_path,
                                                      const std::string& key_file_path,
                                                      ReplacedRemains replaced) {
  // Comes before the existence test and ignores `replaced`, so a link is refused even when the
  // data file counts as remains to be replaced.
  if (!database_path.empty() && is_symbolic_link(database_path))
    return std::unexpected(StorageError(database_path_is_link(database_path, "created")));
  // The database itself first: its side files are no leftovers then.
  if (!database_path.empty() && !replaced.data_file) {
    // Reached only with a path to test and a data file that is not being replaced; a failed
    // look-up stops the create rather than passing for absence.
    auto exists = path_exists(database_path);
    if (!exists) {
      return std::unexpected(
          StorageError(too_long_named(std::move(exists).error(), "cannot create", database_path)));
    }
    if (*exists) {
      struct stat st {};
      // A directory gets its own wording, because the plain refusal would claim a database is
      // there. If this lstat fails, the plain refusal is still returned.
      if (::lstat(database_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return std::unexpected(StorageError(IoError::custom(
            IoErrorKind::AlreadyExists,
            fmt::format("cannot create a database at {}: it is a directory; name a file in it",
                        database_path))));
      }
      return std::unexpected(StorageError(database_already_exists(database_path)));
    }
  }
  std::vector<SideFile> files;
  // Each flag in `replaced` drops its own candidates. With none set and a database path given, six
  // files are tested: one key file, two key stores and three audit files.
  if (!replaced.key_file) files.push_back({"key file", key_file_path});
  if (!replaced.key_stores) {
    files.push_back({"region key store", region_store_path(key_file_path)});
    files.push_back({"atom key store", atom_store_path(key_file_path)});
  }
  // An empty path would yield bare suffixes as names, hence the test. `replaced` has no flag for
  // audit files, so these are refused even when everything else is being replaced.
  if (!database_path.empty()) add_audit_files(files, database_path);
  return refuse_present(files);
}

}  // namespace orvanta
