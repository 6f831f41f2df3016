// Loading an encrypted region's persisted sealed ANN segment into a cache
// state, instead of rebuilding one from a scan. The graph and codes come
// from the segment; the full-precision vectors are re-read from the sealed
// rows (rehydration), and the same scan proves, through the content
// fingerprint, that those rows are exactly the ones the segment was built
// from.
//
// Layer: mem. Runs under the caller's key-lifecycle lock and the region's
// cache cell write lock. The segment key, the content keys, the segment
// plaintext and the vectors live in wiping buffers.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "mem/memory_error.h"

namespace orvanta::mem {

class SealedAnnCache;
struct AtomTableState;
struct SealedWindowRequest;
struct SegmentKeyBinding;

// A loaded state, or the reason the segment cannot serve (the caller
// retires it and rebuilds). Refusals are only made while the cancel token is
// clear: a cancelled load is the interrupted error.
struct SegmentLoad {
  std::unique_ptr<SealedAnnCache> state;
  std::optional<std::string> refusal;
};

// Loads the segment `binding` names against the atom table state `table`
// read under the cell's write lock; a write to the table during the load
// refuses the segment. Its reads are made outside the caller's read budgets. The loaded state carries the segment's digest as its
// source; its generation and table state are the caller's to set. Errors:
// cancellation, failures reading or opening the region's rows, a stored
// vector of the wrong length or with a non-finite component, allocation.
Result<SegmentLoad, MemoryError> load_sealed_segment(const SealedWindowRequest& request,
                                                     const SegmentKeyBinding& binding,
                                                     const AtomTableState& table);

}  // namespace orvanta::mem
