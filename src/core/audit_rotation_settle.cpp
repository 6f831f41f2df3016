// Settling the rotation work directory after a crash or a failed rotation:
// an uncommitted rotation is rolled back, a committed one completed, a work
// directory without a journal discarded.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>

#include "common/storage_error.h"
#include "core/audit_errors.h"
#include "core/audit_log.h"
#include "core/audit_rotation_record.h"
#include "core/directory_entries.h"
#include "core/durable_file.h"
#include "core/fault_point.h"

namespace orvanta {
namespace {

std::string in_work(const std::string& work, const char* name) { return work + "/" + name; }

std::string home_path(const std::string& log, std::uint32_t generation) {
  return audit_generation_path(log, generation);
}

// Flushes the work directory itself (through a child name never created).
Result<void, StorageError> sync_work(const std::string& work) {
  ORV_CHECK(fsync_parent_dir(work + "/.directory-sync"));
  return {};
}

// An existing target would be replaced without an error, so callers first make sure that the
// target name is free.
Result<void, StorageError> rename_path(const std::string& from, const std::string& to) {
  ORV_CHECK(fault_point("rotation.settle.rename"));
  if (::rename(from.c_str(), to.c_str()) != 0)
    return std::unexpected(StorageError(IoError::last_os_error()));
  return {};
}

// Present and a regular file (an error when present and anything else).
Result<bool, StorageError> regular_present(const std::string& path) {
  return ORV_TRY(regular_file_present(path));
}

Result<void, StorageError> remove_if_present(const std::string& path) {
  ORV_CHECK(fault_point("rotation.settle.remove"));
  ORV_TRY(remove_regular_file(path));
  return {};
}

// Staged generations are left out on purpose: if one is still in the work directory, require_empty
// stops the settlement instead of audit history being deleted.
Result<void, StorageError> remove_staging_files(const std::string& work) {
  for (const char* name : {"new", "prepared", "prepared.tmp", "committed", "committed.tmp"})
    ORV_CHECK(remove_if_present(in_work(work, name)));
  return {};
}

// Names the first leftover entry in the error, which a failing rmdir could not do.
Result<void, StorageError> require_empty(const std::string& work) {
  auto names = ORV_TRY(directory_entries(work));
  if (!names.empty())
    return std::unexpected(audit_invalid_data(
        fmt::format("unexpected audit rotation artifact: {}", in_work(work, names.front().c_str()))));
  return {};
}

Result<void, StorageError> remove_work_directory(const std::string& log, const std::string& work) {
  ORV_CHECK(require_empty(work));
  ORV_CHECK(fault_point("rotation.settle.remove_work"));
  if (::rmdir(work.c_str()) != 0) return std::unexpected(StorageError(IoError::last_os_error()));
  ORV_CHECK(fsync_parent_dir(log));
  return {};
}

// Case 1 of a roll-back: the successor was never published, so every
// generation is either still home or staged.
Result<void, StorageError> restore_unpublished(const std::string& log, const std::string& work,
                                               const RotationRecord& record) {
  // A generation must be in exactly one of the two places. Staged only is moved home, home only is
  // left alone, and both or neither is an error. This makes the loop repeatable: if a first run
  // brought 2 home and stopped, the next run skips 2 and moves 1 and 0.
  for (auto it = record.generations.rbegin(); it != record.generations.rend(); ++it) {
    const std::string staged = rotation_staging_path(work, *it);
    const std::string home = home_path(log, *it);
    bool is_staged = ORV_TRY(regular_present(staged));
    bool is_home = ORV_TRY(regular_present(home));
    if (is_staged && !is_home) {
      ORV_CHECK(rename_path(staged, home));
    } else if (is_staged || !is_home) {
      return std::unexpected(audit_invalid_data(
          fmt::format("ambiguous audit rotation staging state for generation {}", *it)));
    }
  }
  return {};
}

// Case 2: the successor was published as the live log; published
// generations are staged again, the successor goes back to "new", and then
// every staged generation returns home.
Result<void, StorageError> restore_published(const std::string& log, const std::string& work,
                                             const RotationRecord& record) {
  // Published generation g sits at home position g + 1. With retention 3 and generations 0 to 3,
  // generation 3 is skipped because it was never published, then 2 is taken back from position 3,
  // 1 from position 2 and 0 from position 1.
  for (auto it = record.generations.rbegin(); it != record.generations.rend(); ++it) {
    if (*it >= record.retention) continue;
    const std::string staged = rotation_staging_path(work, *it);
    // Already staged, either because it was never moved out or because an interrupted roll-back
    // put it back.
    if (ORV_TRY(regular_present(staged))) continue;
    const std::string published = home_path(log, *it + 1);
    if (!ORV_TRY(regular_present(published)))
      return std::unexpected(
          audit_invalid_data(fmt::format("missing published audit generation {}", *it + 1)));
    ORV_CHECK(rename_path(published, staged));
  }
  if (!ORV_TRY(regular_present(log)))
    return std::unexpected(
        audit_invalid_data("published audit successor is missing during rollback"));
  // The log path has to be vacated before the last loop, which refuses a generation whose home is
  // occupied. This rename is also the turning point for a restart: with "new" back in place,
  // roll_back_rotation chooses restore_unpublished, which finishes the remaining moves.
  ORV_CHECK(rename_path(log, in_work(work, "new")));
  for (auto it = record.generations.rbegin(); it != record.generations.rend(); ++it) {
    const std::string staged = rotation_staging_path(work, *it);
    const std::string home = home_path(log, *it);
    // Checks both ends, since a rename onto an occupied home would destroy the file there. A
    // generation beyond retention that was skipped above must be found staged here too.
    if (!ORV_TRY(regular_present(staged)) || ORV_TRY(regular_present(home)))
      return std::unexpected(
          audit_invalid_data(fmt::format("cannot restore audit generation {}", *it)));
    ORV_CHECK(rename_path(staged, home));
  }
  return {};
}

}  // namespace

// Used when neither journal record exists. The live log is required before anything is deleted,
// because the work directory may hold the only other trace of what happened.
Result<void, StorageError> AuditLog::discard_rotation_work(const std::string& log_path,
                                                           const std::string& work_path) {
  if (!ORV_TRY(regular_present(log_path)))
    return std::unexpected(
        audit_invalid_data("audit rotation work exists but the live log is missing"));
  ORV_CHECK(remove_staging_files(work_path));
  return remove_work_directory(log_path, work_path);
}

Result<void, StorageError> AuditLog::finish_committed_rotation(const std::string& log_path,
                                                               const std::string& work_path,
                                                               const RotationRecord& record) {
  const auto missing = [] {
    return audit_invalid_data("committed audit rotation is missing its live successor");
  };
  // Any entry called "new", regular file or not, contradicts a committed record, as the successor
  // must have left the work directory by then.
  if (!ORV_TRY(path_exists(log_path)) || ORV_TRY(path_exists(in_work(work_path, "new"))))
    return std::unexpected(missing());
  if (!ORV_TRY(regular_present(log_path))) return std::unexpected(missing());

  auto listing = list_generations(log_path);
  if (!listing)
    return std::unexpected(audit_invalid_data(fmt::format(
        "cannot inspect committed audit rotation: {}", audit_failure_text(listing.error()))));
  // Position 0 is the successor, and each generation within retention moves up by one. Generations
  // 0, 1, 2 with retention 2 give 0, 1, 2: old 0 and 1 are now at 1 and 2, and old 2 is dropped.
  // The comparison below depends on order as well as content.
  std::vector<std::uint32_t> expected{0};
  for (std::uint32_t g : record.generations)
    if (g < record.retention) expected.push_back(g + 1);
  std::vector<std::uint32_t> listed;
  for (const auto& entry : listing->generations) listed.push_back(entry.generation);
  if (listing->malformed || listed != expected)
    return std::unexpected(audit_invalid_data(
        "committed audit generations do not match the authenticated rotation record"));

  // The record's list is ascending, so all generations within retention are checked before the
  // first expired one is deleted. Expired files may already be gone when an earlier run was
  // interrupted.
  for (std::uint32_t g : record.generations) {
    const std::string staged = rotation_staging_path(work_path, g);
    if (g < record.retention) {
      if (ORV_TRY(path_exists(staged)))
        return std::unexpected(audit_invalid_data(
            fmt::format("committed audit generation {} was not published", g)));
    } else {
      ORV_CHECK(remove_if_present(staged));  // fell out of retention
    }
  }
  // Both directories are flushed before the caller clears the journal, so the committed record
  // outlasts the state it describes.
  ORV_CHECK(fsync_parent_dir(log_path));
  return sync_work(work_path);
}

// Removes "committed" last. While it exists, a restart completes the rotation again; if "prepared"
// were left alone, a restart would roll back a rotation that had been committed.
Result<void, StorageError> AuditLog::clear_rotation_journal(const std::string& log_path,
                                                            const std::string& work_path) {
  for (const char* name : {"prepared", "prepared.tmp", "committed.tmp"})
    ORV_CHECK(remove_if_present(in_work(work_path, name)));
  // Makes the loss of "prepared" durable before "committed" is touched. Without this flush a crash
  // could bring back "prepared" alone.
  ORV_CHECK(sync_work(work_path));
  // Looks for strangers while the committed record still stands, so an error here leaves the
  // journal able to explain the directory.
  for (const std::string& name : ORV_TRY(directory_entries(work_path)))
    if (name != "committed")
      return std::unexpected(audit_invalid_data(
          fmt::format("unexpected audit rotation artifact: {}", in_work(work_path, name.c_str()))));
  ORV_CHECK(remove_if_present(in_work(work_path, "committed")));
  ORV_CHECK(sync_work(work_path));
  return remove_work_directory(log_path, work_path);
}

Result<void, StorageError> AuditLog::complete_rotation(const std::string& log_path,
                                                       const std::string& work_path,
                                                       const RotationRecord& record) {
  ORV_CHECK(finish_committed_rotation(log_path, work_path, record));
  return clear_rotation_journal(log_path, work_path);
}

// The presence of "new" tells whether the successor was published, and so which restore applies.
// Both restores check each generation before moving it and can be resumed after an interruption.
Result<void, StorageError> AuditLog::roll_back_rotation(const std::string& log_path,
                                                        const std::string& work_path,
                                                        const RotationRecord& prepared) {
  if (ORV_TRY(regular_present(in_work(work_path, "new")))) {
    ORV_CHECK(restore_unpublished(log_path, work_path, prepared));
  } else {
    ORV_CHECK(restore_published(log_path, work_path, prepared));
  }
  ORV_CHECK(fsync_parent_dir(log_path));
  // Every generation is home again. The journal goes first: once "prepared"
  // is gone, an interruption leaves a work directory without a journal, which
  // the next settlement discards. Removing "new" first would leave a
  // prepared record whose successor looks published, and a second roll-back
  // would then move the restored generations.
  ORV_CHECK(remove_if_present(in_work(work_path, "prepared")));
  // Without this flush the removal of "new" could reach the disk before that of "prepared", which
  // is the state the order above avoids.
  ORV_CHECK(sync_work(work_path));
  ORV_CHECK(remove_staging_files(work_path));
  return remove_work_directory(log_path, work_path);
}

// Does more than read: it settles whatever it finds and returns only when no work directory is
// left or an error stopped it. Temporary record files are not consulted, so a crash while writing
// the first record ends in discard_rotation_work.
Result<void, StorageError> AuditLog::read_rotation_state(const std::string& log_path,
                                                         KeyView audit_key) {
  const std::string work = audit_rotation_work_path(log_path);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at the work path is refused below as not a
  // directory.
  if (::lstat(work.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(StorageError(IoError::last_os_error()));
  }
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(audit_invalid_data("audit rotation work path is not a directory"));
  auto prepared = ORV_TRY(read_rotation_record(in_work(work, "prepared"), kRotationPreparedMagic,
                                               audit_key));
  auto committed = ORV_TRY(read_rotation_record(in_work(work, "committed"),
                                                kRotationCommittedMagic, audit_key));
  // The committed record decides whenever it exists. "prepared" may be missing by then, because
  // clear_rotation_journal removes it first, but if present it must describe the same rotation.
  if (committed) {
    if (prepared && !(*prepared == *committed))
      return std::unexpected(
          audit_invalid_data("audit rotation prepared and committed records disagree"));
    return complete_rotation(log_path, work, *committed);
  }
  if (prepared) return roll_back_rotation(log_path, work, *prepared);
  return discard_rotation_work(log_path, work);
}

}  // namespace orvanta
