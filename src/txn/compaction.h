// Compaction (transaction layer): writes the latest committed state of an open
// database into a new, empty page I/O as a database of its own, without
// changing the source.
//
// The new file holds only the pages the committed state reaches (the default
// tree, the named-table tree and every named table's tree, with their
// overflow chains), numbered densely from 0 in walk order: the default root
// is page 0. Its pending-free list is empty, every branch and leaf carries its
// recomputed subtree digest and every chain head its payload digest, and a
// live directory entry of the commit slot is folded into the descriptor of the
// same table in the named-table tree. Both commit slots describe that state;
// pages are encrypted under the source's own keys, so the copy opens with the
// source's key file.
//
// Every page is verified (verified_tree_walk.h) before the destination is
// first written: an unsound source fails with the destination untouched.
// The run holds the writer flag throughout (WriteTransactionActive when a
// write transaction, a check, a backup or another compaction holds it); read
// transactions go on. The header is written last, over whatever the
// destination held there (nothing, or a header its maker wrote first): on
// failure the destination may hold part of the pages under that; the caller
// deletes it.
#pragma once

#include "common/cancel_token.h"
#include "common/result.h"
#include "common/storage_error.h"

namespace orvanta {

class PageIo;
class TxnManager;

// Stops with Interrupted once `cancel` trips (looked at for every page).
Result<void, StorageError> compact_database(TxnManager& manager, PageIo& destination,
                                            const CancelTokenRef& cancel = nullptr);

}  // namespace orvanta
