// One side's description of its own pages for a table sync: the digest of a
// page (its type, stored Merkle hash and children), the check every digest
// passes before it is used, and the records of a leaf with overflow values
// read in full. Both producers are confined by the table's SyncTree to pages
// reached from the root through digests already produced.
//
// Layer: sync.
#pragma once

#include <vector>

#include "common/page_id.h"
#include "common/result.h"
#include "common/storage_error.h"
#include "sync/sync_message.h"
#include "sync/sync_tree.h"

namespace orvanta::sync {

// Bytes of an EntriesResponse payload: 4, then 7 + key + value per record.
inline constexpr std::uint64_t kLeafResponseBase = 4;
inline constexpr std::uint64_t kLeafRecordOverhead = 7;

// The digest of `page`, which the tree must allow; a branch's children become
// digestible and a leaf's entries listable once it is produced.
Result<PageDigest, StorageError> page_digest(SyncTree& tree, PageId page);

// A branch of 1 to 1013 distinct children, none 0xFFFFFFFF or the page itself,
// or a leaf without children, of the page that was asked for.
Result<void, StorageError> validate_digest(PageId expected, const PageDigest& digest);

// The records of leaf `page` in slot order. Every size limit is checked over
// all cells before any value is copied or any overflow chain is read.
Result<std::vector<DiffEntry>, StorageError> leaf_entries(SyncTree& tree, PageId page);

}  // namespace orvanta::sync
