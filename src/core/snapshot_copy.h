// The seam between the engine's backup and compaction and the transaction
// layer's copy of one committed snapshot into a destination page I/O.
//
// Layer: core. The engine does everything around the copy (destination files,
// lock, key file, key stores, clean-up, audit); the copy itself — a backup
// writes the committed state as it is, a compaction writes it without free
// space — belongs to the transaction layer. Until the transaction layer
// provides its two copy operations, the default copiers refuse with an
// unsupported-kind I/O error, and tests install their own per thread.
#pragma once

#include "common/result.h"
#include "common/storage_error.h"

namespace orvanta {

class PageIo;
class TxnManager;

enum class SnapshotCopyKind { Backup, Compaction };

// Writes one consistent committed snapshot of `source` as a complete database
// file (header, commit slots, pages) through `destination`.
using SnapshotCopier = Result<void, StorageError> (*)(TxnManager& source, PageIo& destination);

// The copier in force on the calling thread for `kind`.
SnapshotCopier snapshot_copier(SnapshotCopyKind kind);

// Replaces the copier of `kind` on the calling thread for the guard's
// lifetime (tests).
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
