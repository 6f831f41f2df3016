// The seam between the engine's backup and compaction and the transaction
// layer's copy of one committed snapshot into a destination page I/O.
//
// Layer: core. The engine does everything around the copy (destination files,
// lock, key file, key stores, clean-up, audit); the copy itself belongs to the
// transaction layer: backup_database writes the committed state as it is,
// compact_database writes it without free space. Tests replace a copier per
// thread to make the copy fail part-way.
#pragma once

#include "common/cancel_token.h"
#include "common/result.h"
#include "common/storage_error.h"

namespace orvanta {

class PageIo;
class TxnManager;

enum class SnapshotCopyKind { Backup, Compaction };

// Writes one consistent committed snapshot of `source` as a complete database
// file (header, commit slots, pages) through `destination`; stops with
// Interrupted once `cancel` trips.
using SnapshotCopier = Result<void, StorageError> (*)(TxnManager& source, PageIo& destination,
                                                      const CancelTokenRef& cancel);

// The copier in force on the calling thread for `kind`.
SnapshotCopier snapshot_copier(SnapshotCopyKind kind);

// Replaces the copier of `kind` on the calling thread for the guard's
// lifetime (fault-injection tests).
class ScopedSnapshotCopier {
 public:
  ScopedSnapshotCopier(SnapshotCopyKind kind, SnapshotCopier copier);
  ~ScopedSnapshotCopier();
  ScopedSnapshotCopier(const ScopedSnapshotCopier&) = delete;
  ScopedSnapshotCopier& operator=(const ScopedSnapshotCopier&) = delete;

 private:
  SnapshotCopyKind kind_;
  SnapshotCopier previous_;
};

}  // namespace orvanta
