// Compaction's digest pass (transaction layer, internal to compaction).
#pragma once

#include "common/page_id.h"
#include "common/result.h"
#include "common/storage_error.h"
#include "txn/compaction_state.h"
#include "txn/verified_tree_walk.h"

namespace orvanta {

// Computes the subtree digest of `root` and of every page below it that has
// none yet, into state.subtree_digests, and the payload digest of every chain
// met, into state.payload_digests. Named-table tree leaves are hashed as they
// will be written (with the directory folded in and roots renumbered). A page
// met again while its own digest is being computed is DatabaseCorrupted.
Result<void, StorageError> compute_subtree_digest(const VerifiedSource& source,
                                                  CompactionState& state, PageId root);

}  // namespace orvanta
