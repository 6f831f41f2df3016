#include "core/snapshot_copy.h"

#include <utility>

namespace orvanta {
namespace {

Result<void, StorageError> copy_unavailable(const char* what) {
  return std::unexpected(StorageError(IoError::custom(
      IoErrorKind::Unsupported,
      std::string(what) + " is not available: the transaction layer has no snapshot copy yet")));
}

// The transaction layer's backup_database and compact_database go here.
Result<void, StorageError> default_backup(TxnManager&, PageIo&) {
  return copy_unavailable("database backup");
}

Result<void, StorageError> default_compaction(TxnManager&, PageIo&) {
  return copy_unavailable("database compaction");
}

thread_local SnapshotCopier backup_copier = &default_backup;
thread_local SnapshotCopier compaction_copier = &default_compaction;

SnapshotCopier& slot_for(SnapshotCopyKind kind) {
  return kind == SnapshotCopyKind::Backup ? backup_copier : compaction_copier;
}

}  // namespace

SnapshotCopier snapshot_copier(SnapshotCopyKind kind) { return slot_for(kind); }

ScopedSnapshotCopier::ScopedSnapshotCopier(SnapshotCopyKind kind, SnapshotCopier copier)
    : kind_(kind), previous_(std::exchange(slot_for(kind), copier)) {}

ScopedSnapshotCopier::~ScopedSnapshotCopier() { slot_for(kind_) = previous_; }

}  // namespace orvanta
