// The integrity check (transaction layer): verifies an open database as it
// lies in the file. It reads the header and both commit slots straight from
// the page I/O and, for every commit slot that passes its own checks and that
// open would not discard (a newer slot a failed commit left behind), walks
// everything the slot reaches: the default tree, the named-table tree, the
// tree of every named table, every overflow chain and the pending-free chain.
// Every page is read from the file, never from the page cache.
//
// Faults become issues and the check goes on. It stops with an error, and no
// report, only when cancelled (Interrupted; issues found so far are dropped),
// when a write transaction holds the writer flag (WriteTransactionActive), or
// when the header cannot be read or is not a database header (its read error,
// InvalidMagic, UnsupportedVersion, DatabaseCorrupted).
//
// The check holds the manager's writer flag for its whole run, so nothing can
// commit while it reads; read transactions are not affected. It never writes.
#pragma once

#include "common/cancel_token.h"
#include "common/result.h"
#include "common/storage_error.h"
#include "txn/integrity_issue.h"

namespace orvanta {

class PageIo;
class PageCipher;
struct CommitSlot;

// The check of an open database is TxnManager::check_integrity; this is the
// same over the raw file, for a caller that already excludes writers.
// `authenticated_required`: the manager demands authenticated commit slots
// (the header's flag demands them as well).
Result<IntegrityReport, StorageError> check_file_integrity(PageIo& io, const PageCipher& cipher,
                                                           bool authenticated_required,
                                                           const CancelTokenRef& token);

// Walks everything commit slot `slot` reaches, appending to `report`. The
// only error is Interrupted.
Result<void, StorageError> check_committed_state(PageIo& io, const PageCipher& cipher,
                                                 const CommitSlot& slot, IntegrityReport& report,
                                                 const CancelTokenRef& token);

}  // namespace orvanta
