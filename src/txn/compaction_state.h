// The state of one compaction run and its page rewrite (transaction layer,
// internal to compaction).
#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "buffer/page_id_hash.h"
#include "common/cancel_token.h"
#include "common/page_id.h"
#include "common/result.h"
#include "common/storage_error.h"
#include "page/page.h"
#include "txn/verified_tree_walk.h"

namespace orvanta {

// A live entry of the snapshot's named-table directory.
struct DirectoryTable {
  std::uint32_t hash = 0;
  std::uint64_t count = 0;  // stale mark cleared
  PageId root = 0;
  std::uint16_t depth = 0;
};

struct CompactionState {
  std::unordered_map<PageId, PageId, PageIdHash> page_map;  // old id -> new id
  std::uint32_t next_id = 0;
  std::vector<DirectoryTable> directory;                    // in the slot's order
  std::unordered_map<std::uint32_t, std::size_t> directory_index;  // hash -> position
  std::unordered_set<std::uint32_t> tree_names;             // hashes in the named-table tree
  PageIdSet tree_leaves;                                    // leaves of the named-table tree
  std::unordered_map<PageId, MerkleHash, PageIdHash> subtree_digests;
  std::unordered_map<PageId, MerkleHash, PageIdHash> payload_digests;  // by chain head
  CancelTokenRef cancel;  // looked at for every page numbered and written

  Result<PageId, StorageError> new_id(PageId old) const;
};

// Renumbers the references of page `old` (body `page`) in place and gives it
// its new id; named-table tree leaves also take the directory's roots.
Result<void, StorageError> rewrite_page(const CompactionState& state, PageId old, Page& page);

}  // namespace orvanta
