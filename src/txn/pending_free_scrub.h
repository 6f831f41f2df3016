// Zeroing the slots of freed pages when `secure_delete` is on (transaction
// layer; runs inside the commit, after the page writes and before the slot).
//
// A listed page is zeroed once no state can reach it any more: no live
// snapshot (its freeing id is at most the new horizon, or it is a released
// chain page), and neither commit slot on disk (its freeing id is below the
// base slot's txn_id: the inactive slot, which the commit is about to
// overwrite, may still name the pages the base commit freed). The slot is
// overwritten with plain zero bytes, not encrypted.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "common/storage_error.h"

namespace orvanta {

class PageIo;
struct PendingFreeState;

// Per ordered set of the list, the largest freeing id already zeroed; 0 at
// open. Entries at or below a mark are not looked at again.
struct ScrubMarks {
  std::uint64_t held = 0;      // entries not released
  std::uint64_t released = 0;  // released entries
};

// Zeroes the slots that became unreachable and returns the raised marks.
// `next` is the list the commit planned: it holds every entry of the base
// list that the commit neither reused nor took for its chain, under the same
// freeing id and flag, and every entry the commit added carries its own id,
// above `base_txn_id`; so its entries below `base_txn_id` are exactly the base
// entries that may be zeroed. The bound of the entries not released is the
// new horizon, that of the released ones `base_txn_id`.
Result<ScrubMarks, StorageError> scrub_freed_pages(PageIo& io, const PendingFreeState& next,
                                                   std::uint64_t base_txn_id, ScrubMarks marks);

}  // namespace orvanta
