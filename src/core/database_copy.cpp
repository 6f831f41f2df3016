// Backup and compaction: a complete, encrypted copy of the database at a new
// path, with the same keys (its key file and key stores are copies of the
// source's), written while readers and the writer go on. The two differ only
// in how the committed snapshot is copied and in the audit event.
//
// Every step that creates a destination file records it, so a failure at any
// step removes all of them, newest first; the source is left untouched apart
// from the one audit entry appended at the end.
#include <fcntl.h>

#include <memory>
#include <mutex>
#include <string>

#include "core/atom_store_access.h"
#include "core/builder_checks.h"
#include "core/database_core.h"
#include "core/descriptor_io.h"
#include "core/durable_file.h"
#include "core/fault_point.h"
#include "core/key_file_io.h"
#include "core/key_slot_paths.h"
#include "core/new_data_file.h"
#include "core/operation_outcome.h"
#include "core/region_store_access.h"
#include "core/side_files.h"
#include "core/snapshot_copy.h"
#include "io/page_io.h"
#include "io/posix_file.h"

namespace orvanta {
namespace {

struct CopyPlan {
  SnapshotCopyKind kind;
  AuditEvent event;
  const char* operation;
};

constexpr CopyPlan kBackupPlan{SnapshotCopyKind::Backup, AuditEvent::BackupCreated,
                               "database backup"};
constexpr CopyPlan kCompactionPlan{SnapshotCopyKind::Compaction, AuditEvent::CompactionPerformed,
                                   "database compaction"};

// Refuses a destination that still has side files (or rotated audit
// generations) of a database that was deleted without them.
Result<void, StorageError> refuse_destination_leftovers(DatabaseCore& core,
                                                        const std::string& destination) {
  ORV_CHECK(refuse_leftover_side_files(destination, default_key_file_path(destination)));
  if (AuditBackend* backend = core.audit_backend())
    ORV_CHECK(backend->check_can_create(destination));
  return {};
}

// The engine's key file, checked against the file on disk, and its bits.
struct SourceKeyFile {
  KeyFile record;
  mode_t bits = 0;
};

Result<SourceKeyFile, StorageError> read_source_key_file(DatabaseCore& core) {
  KeyFileState& state = core.key_file_state();
  std::lock_guard guard(state.lock);
  SourceKeyFile out{ORV_TRY(read_key_file(core.key_file_path(), state)), 0};
  FileDescriptor fd = ORV_TRY(open_regular_file(core.key_file_path(), false));
  out.bits = ORV_TRY(permission_bits(fd.get()));
  return out;
}

// Creates the destination's key file with the source's record and bits,
// flushed; a failed write removes it again.
Result<void, StorageError> copy_key_file(const std::string& path, const SourceKeyFile& source) {
  FileDescriptor fd =
      ORV_TRY(open_path(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, kPrivateFileMode));
  auto written = [&]() -> Result<void, IoError> {
    ORV_CHECK(fault_point("database_copy.key_file"));
    const KeyFileImage image = source.record.serialize();
    ORV_CHECK(write_all(fd.get(), image));
    ORV_CHECK(set_permission_bits(fd.get(), source.bits));
    return full_sync(fd.get());
  }();
  if (written) return {};
  fd.reset();
  (void)remove_regular_file(path);
  return std::unexpected(StorageError(std::move(written.error())));
}

// Copies whichever key stores exist beside the source key file, holding the
// region-store lock and then the atom-store lock so that no store writer runs
// meanwhile.
Result<void, StorageError> copy_key_stores(DatabaseCore& core, const std::string& key_file,
                                           CreatedFiles& created) {
  auto region_lock = core.region_store().lock();
  auto atom_lock = core.atom_store().lock();
  const std::string sources[] = {region_store_path(core.key_file_path()),
                                 atom_store_path(core.key_file_path())};
  const std::string targets[] = {region_store_path(key_file), atom_store_path(key_file)};
  for (int i = 0; i < 2; ++i) {
    ORV_CHECK(fault_point("database_copy.key_store"));
    if (!ORV_TRY(path_exists(sources[i]))) continue;
    ORV_CHECK(copy_file_with_mode(sources[i], targets[i]));
    created.add(targets[i]);
  }
  return {};
}

// Steps 2-12: everything that creates destination files. On failure the
// destination page I/O is closed first, then `created` removes the files.
Result<void, StorageError> write_copy(DatabaseCore& core, const std::string& destination,
                                      const CopyPlan& plan) {
  CreatedFiles created;
  std::unique_lock maintenance(core.maintenance_lock());
  const SourceKeyFile source = ORV_TRY(read_source_key_file(core));

  ORV_CHECK(fault_point("database_copy.create"));
  NewDataFile data =
      ORV_TRY(create_locked_data_file(destination, {}, "database_copy.data_file", created, nullptr));
  std::unique_ptr<PageIo> io = ORV_TRY(map_data_file(std::move(data.fd), std::move(data.lock)));
  ORV_CHECK(fault_point("database_copy.snapshot"));
  ORV_CHECK(snapshot_copier(plan.kind)(core.txn_manager(), *io));

  const std::string key_file = default_key_file_path(destination);
  ORV_CHECK(copy_key_file(key_file, source));
  created.add(key_file);
  ORV_CHECK(copy_key_stores(core, key_file, created));

  ORV_CHECK(fault_point("database_copy.sync_directory"));
  ORV_CHECK(fsync_parent_dir(destination));
  ORV_CHECK(refuse_leftover_audit_files(destination));
  if (AuditBackend* backend = core.audit_backend())
    ORV_CHECK(backend->check_can_create(destination));
  io.reset();  // unmaps, closes and unlocks the copy
  created.keep();
  return {};
}

Result<void, StorageError> copy_database(DatabaseCore& core, const std::string& destination,
                                         const CopyPlan& plan) {
  ORV_CHECK(refuse_destination_leftovers(core, destination));
  ORV_CHECK(write_copy(core, destination, plan));
  auto audit = append_path_event(core, plan.event, destination);
  return finish_operation(plan.operation, std::nullopt, std::move(audit));
}

}  // namespace

Result<void, StorageError> DatabaseCore::backup(const std::string& destination) {
  return copy_database(*this, destination, kBackupPlan);
}

Result<void, StorageError> DatabaseCore::compact(const std::string& destination) {
  return copy_database(*this, destination, kCompactionPlan);
}

}  // namespace orvanta
