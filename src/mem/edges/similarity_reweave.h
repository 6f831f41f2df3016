// Re-weaving a region's similarity web after its vectors changed (a
// re-embedding): every standing similarity policy of the region is read
// again, 256 at a time in source order; a policy whose source atom is gone
// or expired is deleted with the edges it made, and a live source gets its
// policy-made similar_to edges replaced from a fresh nearest-neighbour
// search. similar_to edges made by other means (an explicit link) are never
// touched.
//
// Layer: mem. Runs under the caller's key-lifecycle lock and memory write
// lock. Each source is handled in a transaction of its own, so an
// interrupted run leaves every source either re-woven or untouched, and a
// repeated run is safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "mem/memory_error.h"

namespace orvanta::sql {
class Value;
}

namespace orvanta::mem {

class LifecycleGuard;
class Memory;

// A stored policy as the re-weave reads it.
struct StoredSimilarityPolicy {
  std::int64_t source = 0;
  std::int64_t neighbors = 0;      // never negative
  float max_distance = 0;          // finite; NULL reads as 0
  std::vector<std::string> kinds;  // ascending, each once; empty admits all

  friend bool operator==(const StoredSimilarityPolicy&, const StoredSimilarityPolicy&) = default;
};

// What one re-weave changed.
struct ReweaveCounts {
  std::uint64_t rewoven = 0;  // policy edges inserted
  std::uint64_t cleared = 0;  // policy edges removed

  friend bool operator==(const ReweaveCounts&, const ReweaveCounts&) = default;
};

// One row (src_id, neighbors, max_distance, kinds as text): "stored
// similarity neighbor count is out of range" for a negative count, "stored
// similarity kind filter is invalid: {}" for kinds that are not a JSON array
// of strings, and the stored-column decoding errors.
Result<StoredSimilarityPolicy, MemoryError> decode_similarity_policy(
    std::span<const sql::Value> row);

// Re-weaves the web of the attached region `name` (ASCII lower case), which
// may carry a repair-phase re-embed mark. `guard` is the caller's, who holds
// the memory write lock too; a region found gone loses its attachment
// through it.
Result<ReweaveCounts, MemoryError> reweave_similarity_web(Memory& memory, const std::string& name,
                                                          const CancelTokenRef& cancel,
                                                          LifecycleGuard& guard);

}  // namespace orvanta::mem
