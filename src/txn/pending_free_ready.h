// The next write transaction's ready list when a commit keeps most of the
// deferred-free chain (transaction layer; used by the deferred-free plan).
//
// The list is updated, not rebuilt: what the committing transaction left of
// its own ready list stays, and only the entries that became ready since the
// base list was built are added, found through the base list's two ordered
// sets. The entries of the head chain page are handed out first; they form a
// prefix of every ready list a commit leaves, which is what lets the update
// take them off the front and push them again without listing a page twice.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "buffer/free_chunk_list.h"
#include "buffer/page_id_hash.h"
#include "common/page_id.h"
#include "txn/pending_free.h"

namespace orvanta {

using PendingFreePageSet = std::unordered_set<PageId, PageIdHash>;

// What the update needs of the base list, taken before the plan changes it.
struct NewlyReady {
  std::vector<PageId> found;      // newly ready, not in the base head page, in list order
  bool any_found = false;         // the scan found an entry (head page included)
  PendingFreePageSet base_head;   // entries of the base head chain page
  std::uint64_t new_horizon = 0;
  std::uint64_t base_txn_id = 0;  // txn_id of the base list
  bool base_from_file = false;    // the base list was read from the file
};

// Scans `base` for entries that became ready since it was built: entries not
// released with a freeing id above its horizon and at most `new_horizon`, and
// the entries its own commit released. Pages of `reused` and `recycled` are
// skipped.
NewlyReady scan_newly_ready(const PendingFreeState& base, std::uint64_t new_horizon,
                            const PendingFreePageSet& reused, std::optional<PageId> recycled);

// The next ready list from what the transaction left of its own (`left`) and
// the head chain pages of the new list (those this commit wrote, or the
// unchanged head page).
FreeChunkList next_ready_list(const NewlyReady& scan, FreeChunkList left,
                              std::span<const PendingFreeChainPage> head_pages);

}  // namespace orvanta
