// Merkle digests recomputed from pages read straight from the file, for the
// integrity check and compaction (transaction layer). The inputs are those of
// merkle_digest.h: a leaf hashes its cells in slot order (an Overflow cell by
// its total length and its chain's payload digest), a branch the 28-byte
// digests of its children in child order.
#pragma once

#include <span>

#include "page/page.h"
#include "txn/verified_tree_walk.h"

namespace orvanta {

// Digest of leaf `page` whose decoded cells are `cells`; `payloads` holds one
// payload digest per Overflow cell, in slot order (an internal error when it
// holds fewer).
MerkleHash recompute_leaf_digest(const Page& page, std::span<const LeafCellRef> cells,
                                 std::span<const MerkleHash> payloads);

// Digest of a branch whose children have the digests `children`, in order.
MerkleHash recompute_branch_digest(std::span<const MerkleHash> children);

}  // namespace orvanta
