// The similarity web: standing similar_to edges from one source atom to its
// nearest live neighbours of the same region. The edges a policy made are
// recorded in the ledger memory_similarity_edges, so that a new neighbour
// list replaces exactly them and never a similar_to edge made by other means
// (an explicit link).
//
// Layer: mem. Both functions run on the caller's thread; the weave runs in
// the caller's open write transaction under the locks the caller holds and
// issues no BEGIN, COMMIT or ROLLBACK of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "mem/memory_error.h"
#include "sql/json/json_value.h"

namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

class Memory;
struct RegionAttachment;
struct UnsealedAtom;

// One neighbour handed to the weave.
struct SimilarityNeighbor {
  std::int64_t dst_id = 0;
  float weight = 0;                          // stored as the edge's weight
  std::optional<sql::JsonValue> evidence;    // stored as evidence_ref; NULL when absent
};

// What one weave changed. A destination that stays a neighbour is rewritten
// with its new weight and counts as added, not removed.
struct WeaveCounts {
  std::uint64_t added = 0;
  std::uint64_t removed = 0;

  friend bool operator==(const WeaveCounts&, const WeaveCounts&) = default;
};

// Replaces the policy edges of `source` by `neighbors` (any order). Checks
// every neighbour before any statement ("edge weight must be finite", the
// cycle error for the source itself, "duplicate destination atom {}"),
// revalidates the region (`allow_reembed` is handed on), requires the source
// and every destination to be live in the region (the smallest id that is
// not is named), deletes the earlier policy edges with their ledger rows and
// writes each new one with a ledger row, except where a similar_to edge made
// by other means already joins the pair: that edge is left as it is,
// unledgered and uncounted.
Result<WeaveCounts, MemoryError> weave_similarity_links(
    Memory& memory, sql::session::Connection& connection, std::string_view region,
    const RegionAttachment& attachment, std::int64_t source,
    std::span<const SimilarityNeighbor> neighbors, const CancelTokenRef& cancel,
    bool allow_reembed);

// The first `count` hits, in the order given, that carry a distance, are
// not the source and lie no farther than `max_distance` (a NaN distance
// never qualifies), each with weight 1 / (max(distance, 0) + 1) in f32 and no
// evidence. The hits are consumed.
std::vector<SimilarityNeighbor> neighbors_from_hits(std::vector<UnsealedAtom> hits,
                                                    std::int64_t source, float max_distance,
                                                    std::uint64_t count);

}  // namespace orvanta::mem
