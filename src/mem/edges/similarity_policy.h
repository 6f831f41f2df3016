// Standing similarity policies: one row per source atom (memory_similarity_
// policies) saying how its similar_to links are kept (at most `neighbors`
// links, none farther than `max_distance`, among `kinds`), written together
// with the links it made and the source atom's recomputed score.
//
// Layer: mem. The write runs on the caller's connection under the locks the
// caller holds (Memory::evolve: the sealed-span lock, and the key-lifecycle
// lock on an encrypted region).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/cancel_token.h"
#include "common/result.h"
#include "mem/edges/similarity_web.h"
#include "mem/memory_error.h"
#include "mem/transaction_steps.h"

namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

class Memory;
struct RegionAttachment;

// What Memory::evolve reports.
struct EvolveOutcome {
  std::uint64_t links_added = 0;
  float importance = 0;  // written to the atom's score
};

// One policy write for `source`.
struct SimilarityPolicy {
  std::int64_t source = 0;
  std::span<const SimilarityNeighbor> neighbors;  // the links to keep
  std::uint64_t neighbor_count = 0;               // stored as INTEGER
  float max_distance = 0;
  std::span<const std::string> kinds;  // stored as a JSON array; empty admits all
  float score = 0;                     // the source atom's new score
};

// In one transaction: the source's policy-made links re-woven from the
// neighbours, the policy row inserted or replaced, the source's score set.
// "similarity neighbor count is out of range" above the INTEGER range;
// everything is rolled back on any failure, cancellation (checked before
// the commit) included. `under_writer`, when given, runs first once the
// writer is held.
Result<WeaveCounts, MemoryError> upsert_similarity_policy(Memory& memory,
                                                          sql::session::Connection& connection,
                                                          const std::string& region,
                                                          const RegionAttachment& attachment,
                                                          const SimilarityPolicy& policy,
                                                          const CancelTokenRef& cancel,
                                                          const UnderWriter& under_writer = {});

// The importance of an atom `age_micros` old with `access_count` accesses,
// in f32: (ln(1 + accesses) + 1) × a recency halving every 30 days.
float atom_importance(std::int64_t age_micros, std::uint64_t access_count);

}  // namespace orvanta::mem
