// Backup (transaction layer): writes the latest committed state of an open
// database into a new page I/O, page for page. Every page the
// committed state reaches keeps its id and its encrypted 8208-byte slot is
// copied byte for byte, so the copy is authenticated by the source's keys and
// MACs; nothing is renumbered, re-encrypted or re-digested.
//
// Before the first byte is copied every reachable page is verified
// (verified_tree_walk.h), including every overflow chain and the pages of the
// pending-free chain (whose listed pages are not copied). Both commit slots
// of the copy hold the committed slot, sealed again (authenticated when it
// has at most 6 directory entries); slot 0 is active. Page slots that no walk
// reached read as zeros, and the file ends after the highest copied page, so
// the slot's high-water mark may lie beyond the end of the copy.
//
// The run holds the writer flag throughout (WriteTransactionActive when it is
// held); read transactions go on, and since no commit can run, the slots
// copied are the slots verified. The header is written last, over whatever
// the destination held there (nothing, or a header its maker wrote first):
// on failure the destination may hold part of the pages under that; the
// caller deletes it.
#pragma once

#include "common/cancel_token.h"
#include "common/result.h"
#include "common/storage_error.h"

namespace orvanta {

class PageIo;
class TxnManager;

// Stops with Interrupted once `cancel` trips (looked at for every page).
Result<void, StorageError> backup_database(TxnManager& manager, PageIo& destination,
                                           const CancelTokenRef& cancel = nullptr);

}  // namespace orvanta
