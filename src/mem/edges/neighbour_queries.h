// The reads similarity maintenance rests on: one atom's stored vector and
// usage figures, and the plaintext semantic candidate query that ranks a
// region's live atoms by distance to a query vector.
//
// Layer: mem. Both run on the caller's connection, inside whatever
// transaction it holds, and write nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "common/wiping_vector.h"
#include "mem/memory_error.h"

namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

class Memory;
struct RecallCandidate;
struct RecallQuery;
struct RegionAttachment;

struct AtomVectorStats {
  WipingVector<float> embedding;  // the region's dimension; opened on a sealed atom
  std::uint64_t access_count = 0;  // a negative stored count reads 0
  std::int64_t created_at = 0;     // microseconds since the Unix epoch
};

// The live atom `atom_id` of the region: unexpired, and on an encrypted
// region with its key slot still Live for it; otherwise "atom {} is not live
// in region '{}'".
Result<AtomVectorStats, MemoryError> load_atom_vector_and_stats(
    Memory& memory, sql::session::Connection& connection, std::string_view region,
    const RegionAttachment& attachment, std::int64_t atom_id);

// The query's k nearest live atoms of a plaintext region to `vector`, of
// the query's kinds (all when empty), nearest first and by ascending id on
// equal distance; unless the query includes them, atoms an unexpired atom
// of the region supersedes are left out. $1 is the vector, $2 the region,
// the kinds follow, then the current time.
Result<std::vector<RecallCandidate>, MemoryError> query_semantic_candidates(
    const RegionAttachment& attachment, const RecallQuery& query, std::span<const float> vector,
    sql::session::Connection& connection, const CancelTokenRef& cancel);

}  // namespace orvanta::mem
