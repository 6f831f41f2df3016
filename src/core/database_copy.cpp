// Backup and compaction: a complete, encrypted copy of the database at a new
// path, with the same keys (its key file and key stores are copies of the
// source's), written while readers and the writer go on. The two differ only
// in how the committed snapshot is copied and in the audit event.
//
// Every destination file is whole before it is named, and each one named is
// recorded, so a failure at any step removes all of them, newest first; the
// source is left untouched apart from the one audit entry appended at the end.
#include <fcntl.h>

#include <fmt/core.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/abandoned_temporaries.h"
#include "core/atom_store_access.h"
#include "core/builder_checks.h"
#include "core/database_core.h"
#include "core/descriptor_io.h"
#include "core/directory_entries.h"
#include "core/durable_file.h"
#include "core/fault_point.h"
#include "core/key_file_io.h"
#include "core/key_slot_paths.h"
#include "core/operation_outcome.h"
#include "core/pending_file.h"
#include "core/region_store_access.h"
#include "core/side_files.h"
#include "core/snapshot_copy.h"
#include "core/unfinished_create.h"
#include "io/file_header.h"
#include "io/page_io.h"
#include "io/posix_file.h"
#include "io/standard_descriptors.h"
#include "txn/txn_manager.h"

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

// The one reading of the destination's directory, for every judge of the
// files there: they all bear the destination's name. None when it cannot be
// read: each judge then reads for itself, and says why it could not.
std::optional<DirectoryListing> list_destination_directory(const std::string& destination) {
  const auto slash = destination.find_last_of('/');
  const std::string name = slash == std::string::npos ? destination : destination.substr(slash + 1);
  auto listing = list_directory(parent_directory(destination), name);
  if (!listing) return std::nullopt;
  return std::move(*listing);
}

// Refuses a destination that still has side files (or rotated audit
// generations) of a database that was deleted without them; those of a copy
// of this database that did not finish (`remains`) are no leftovers.
Result<void, StorageError> refuse_destination_leftovers(DatabaseCore& core,
                                                        const std::string& destination,
                                                        const DirectoryListing* beside,
                                                        bool remains) {
  ORV_CHECK(refuse_leftover_side_files(destination, default_key_file_path(destination),
                                       ReplacedRemains{remains, remains, remains}));
  if (AuditBackend* backend = core.audit_backend())
    ORV_CHECK(beside ? backend->check_can_create(destination, *beside)
                     : backend->check_can_create(destination));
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

// A destination file, whole and flushed but not yet named.
struct UnnamedCopyFile {
  std::string target;
  std::string_view label;  // what the file is, for messages
  PendingFile file;
};

// The destination's key file with the source's record and bits.
Result<UnnamedCopyFile, StorageError> prepare_key_file(const std::string& target,
                                                       const SourceKeyFile& source) {
  ORV_CHECK(fault_point("database_copy.key_file"));
  const KeyFileImage image = source.record.serialize();
  PendingFile file = ORV_TRY(PendingFile::prepare(target, image, "database_copy.key_file"));
  ORV_CHECK(set_permission_bits(file.fd(), source.bits));
  ORV_CHECK(full_sync(file.fd()));
  return UnnamedCopyFile{target, "key file", std::move(file)};
}

Result<void, IoError> copy_bytes(int from, int to) {
  std::array<std::uint8_t, 65536> chunk{};
  for (;;) {
    const std::size_t n = ORV_TRY(read_some(from, chunk));
    if (n == 0) return {};
    ORV_CHECK(write_all(to, std::span(chunk.data(), n)));
  }
}

// Copies whichever key stores exist beside the source key file, holding the
// region-store lock and then the atom-store lock so that no store writer runs
// meanwhile.
Result<std::vector<UnnamedCopyFile>, StorageError> prepare_key_stores(DatabaseCore& core,
                                                                      const std::string& key_file) {
  auto region_lock = core.region_store().lock();
  auto atom_lock = core.atom_store().lock();
  const std::string sources[] = {region_store_path(core.key_file_path()),
                                 atom_store_path(core.key_file_path())};
  const std::string targets[] = {region_store_path(key_file), atom_store_path(key_file)};
  constexpr std::string_view kLabels[] = {"region key store", "atom key store"};
  std::vector<UnnamedCopyFile> stores;
  for (int i = 0; i < 2; ++i) {
    ORV_CHECK(fault_point("database_copy.key_store"));
    if (!ORV_TRY(path_exists(sources[i]))) continue;
    FileDescriptor from = ORV_TRY(open_regular_file(sources[i], false));
    const mode_t bits = ORV_TRY(permission_bits(from.get()));
    PendingFile file = ORV_TRY(PendingFile::prepare(targets[i], {}, "database_copy.key_store"));
    ORV_CHECK(copy_bytes(from.get(), file.fd()));
    ORV_CHECK(set_permission_bits(file.fd(), bits));
    ORV_CHECK(full_sync(file.fd()));
    stores.push_back(UnnamedCopyFile{targets[i], kLabels[i], std::move(file)});
  }
  return stores;
}

// The copy's data file, locked and holding the snapshot, flushed; `lock` is
// its lock, on an open file description of its own.
struct UnnamedDataFile {
  PendingFile file;
  FileDescriptor lock;
};

Result<UnnamedDataFile, StorageError> prepare_data_file(DatabaseCore& core,
                                                        const std::string& destination,
                                                        const CopyPlan& plan) {
  ORV_CHECK(fault_point("database_copy.create"));
  // Its first bytes say what it is until the copier writes the copy's own
  // header, last: a header of this database that never held a commit, which
  // is what the next copy or create there takes a killed copy's temporary
  // for (abandoned_temporaries.h).
  TxnManager& source = core.txn_manager();
  const FileHeader::Bytes unfinished = TxnManager::uncommitted_header(
      core.file_id(), source.stats().key_check, source.cipher().page_mac_key());
  PendingFile file =
      ORV_TRY(PendingFile::prepare(destination, unfinished, "database_copy.data_file"));
  ORV_CHECK(fault_point("database_copy.data_file.lock"));
  FileDescriptor lock = ORV_TRY(file.reopen());
  ORV_CHECK(lock_file_exclusive(lock.get()));
  FileDescriptor mapped(::fcntl(file.fd(), F_DUPFD_CLOEXEC, kFirstPrivateDescriptor));
  FileDescriptor mapping_lock(::fcntl(lock.get(), F_DUPFD_CLOEXEC, kFirstPrivateDescriptor));
  if (!mapped.valid() || !mapping_lock.valid())
    return std::unexpected(StorageError(IoError::last_os_error()));
  std::unique_ptr<PageIo> io = ORV_TRY(map_data_file(std::move(mapped), std::move(mapping_lock), destination));
  ORV_CHECK(fault_point("database_copy.snapshot"));
  // The copier flushes what it wrote.
  ORV_CHECK(snapshot_copier(plan.kind)(core.txn_manager(), *io, core.current_cancel_token()));
  return UnnamedDataFile{std::move(file), std::move(lock)};
}

// The error of naming a copy's file: an existing path is someone else's.
StorageError naming_failed(IoError error, const std::string& target, std::string_view label) {
  if (error.kind != IoErrorKind::AlreadyExists) return StorageError(std::move(error));
  return StorageError(IoError::custom(
      IoErrorKind::AlreadyExists,
      fmt::format("{} already exists at {}: it appeared while the database was being copied "
                  "there; nothing was copied",
                  label, target)));
}

// A file of the copy removed by someone else after it was named.
StorageError file_gone(const std::string& path) {
  return StorageError(IoError::custom(
      IoErrorKind::Other,
      fmt::format("{} was removed while the database was being copied there; nothing was copied",
                  path)));
}

// Names a finished file, never replacing anything, and records it (with a
// descriptor on the named file) for removal should a later step fail.
Result<void, StorageError> name_copy_file(PendingFile file, const std::string& target,
                                          std::string_view label, CreatedFiles& created) {
  auto named = std::move(file).publish(target);
  if (!named) return std::unexpected(naming_failed(std::move(named.error()), target, label));
  created.add(target, std::move(*named));
  return {};
}

// Names the data file like name_copy_file, locked from before it has a name;
// it is recorded with the lock of the file named (on the exclusive-create
// road a new file, not the one written), held until the copy is over.
Result<void, StorageError> name_data_file(UnnamedDataFile data, const std::string& destination,
                                          CreatedFiles& created) {
  auto named = std::move(data.file).publish_locked(destination, std::move(data.lock));
  if (!named)
    return std::unexpected(naming_failed(std::move(named.error()), destination, "database"));
  created.add(destination, std::move(named->lock));
  return {};
}

// Every destination file is made whole and flushed before it is named, so a
// copy stopped before the naming leaves nothing at the destination but, where
// the system has no unnamed files, its temporaries, which the next copy of
// this database there removes. The key stores and the key file are named
// before the data file: a data file at the destination always has its keys
// beside it, and a copy stopped between the namings leaves only key files,
// which hold nothing that the source's own do not and which a later copy or
// create refuses by name. A failure after a naming removes the named files,
// newest first.
Result<void, StorageError> write_copy(DatabaseCore& core, const std::string& destination,
                                      const CopyPlan& plan) {
  CreatedFiles created;
  std::unique_lock maintenance(core.maintenance_lock());
  const SourceKeyFile source = ORV_TRY(read_source_key_file(core));

  UnnamedDataFile data = ORV_TRY(prepare_data_file(core, destination, plan));
  const std::string key_file = default_key_file_path(destination);
  std::vector<UnnamedCopyFile> keys = ORV_TRY(prepare_key_stores(core, key_file));
  keys.push_back(ORV_TRY(prepare_key_file(key_file, source)));

  ORV_CHECK(fault_point("database_copy.name"));
  for (UnnamedCopyFile& unnamed : keys)
    ORV_CHECK(name_copy_file(std::move(unnamed.file), unnamed.target, unnamed.label, created));
  ORV_CHECK(name_data_file(std::move(data), destination, created));
  // Another copy of this database to the same path takes what it finds there
  // unlocked for its own remains (CopyRemains), and on the exclusive-create
  // road this data file was so for a moment after its key files were named.
  if (auto gone = created.first_gone()) return std::unexpected(StorageError(file_gone(*gone)));

  // Rotated audit generations are made only by a database open at the path,
  // which none was from the listing on (no data file was there, and this
  // one is locked from its naming): the live log and its companions are
  // looked for again, the directory not read again.
  ORV_CHECK(refuse_leftover_audit_files(destination));
  created.keep();
  return {};
}

Result<void, StorageError> copy_database(DatabaseCore& core, const std::string& destination,
                                         const CopyPlan& plan) {
  // What an earlier copy of this database to the same path left when it was
  // killed goes before this one starts: its temporaries (a live copy's stay,
  // abandoned_temporaries.h) and, when it was stopped after it named its data
  // file and before that file's header, its files there (unfinished_create.h).
  // Only once the destination is known free: a refused copy (onto the
  // source's own path, say) removes nothing.
  Result<void, StorageError> written = [&]() -> Result<void, StorageError> {
    const std::optional<DirectoryListing> beside = list_destination_directory(destination);
    const DirectoryListing* listed = beside ? &*beside : nullptr;
    CopyRemains remains = CopyRemains::find(destination, core.file_id());
    ORV_CHECK(refuse_destination_leftovers(core, destination, listed, remains.found()));
    ORV_CHECK(remains.remove());
    remove_abandoned_copy_temporaries(destination, default_key_file_path(destination),
                                      core.file_id(), listed);
    return write_copy(core, destination, plan);
  }();
  if (!written) {
    // A failure of the system's (a missing directory, a read-only or full
    // volume) says which copy it stopped.
    if (const auto* io = written.error().get_if<StorageError::Io>())
      return std::unexpected(
          StorageError(naming_file(io->error, "cannot write the copy", destination)));
    return written;
  }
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
