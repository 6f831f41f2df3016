/*
 * Keeps one replaceable copy function per snapshot kind for each thread, which the getter and the
 * guard both reach through slot_for.
 */
#include "core/snapshot_copy.h"

#include <utility>

#include "txn/backup.h"
#include "txn/compaction.h"

namespace orvanta {
namespace {

thread_local SnapshotCopier backup_copier = &backup_database;
thread_local SnapshotCopier compaction_copier = &compact_database;

SnapshotCopier& slot_for(SnapshotCopyKind kind) {
  return kind == SnapshotCopyKind::Backup ? backup_copier : compaction_copier;
}

}  // namespace

SnapshotCopier snapshot_copier(SnapshotCopyKind kind) { return slot_for(kind); }

ScopedSnapshotCopier::ScopedSnapshotCopier(SnapshotCopyKind kind, SnapshotCopier copier)
    : kind_(kind), previous_(std::exchange(slot_for(kind), copier)) {}

// Guards of one kind must end in reverse order, on the thread that made them, since each puts back
// what it displaced.
ScopedSnapshotCopier::~ScopedSnapshotCopier() { slot_for(kind_) = previous_; }

}  // namespace orvanta
