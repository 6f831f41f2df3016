// The optional stages of a recall that run on the ranked hits: selection by
// maximal marginal relevance and expansion along typed edges. The driver
// (recall_driver.cpp) calls them at fixed points; a request that needs
// neither passes through them untouched.
//
// Layer: mem.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/memory_error.h"

namespace orvanta::mem {

class Memory;
struct RecallQuery;
struct RegionAttachment;
struct KeptVectors;

// An MMR recall's selection: `k` hits picked from the request's ranked
// window (the request's own k, its fetch_k).
struct MmrRequest {
  std::uint64_t k = 0;
  float lambda_mult = 0.5f;  // weight of relevance against redundancy, 0..=1
};

// The admission checks of an MMR request, run after the region is resolved
// and before it is pinned; nothing is embedded or read.
Result<void, MemoryError> admit_mmr_request(const std::string& region,
                                            const RegionAttachment& attachment,
                                            const RecallQuery& query, const MmrRequest& mmr);

// The ranked hits re-selected by maximal marginal relevance against
// `query_vector`, over the vectors the window statement kept when given;
// replaces the hit list.
Result<std::vector<UnsealedAtom>, MemoryError> select_mmr_hits(
    Memory& memory, const std::string& region, const RegionAttachment& attachment,
    std::vector<UnsealedAtom> hits, const MmrRequest& mmr, std::span<const float> query_vector,
    const CancelTokenRef& cancel, const KeptVectors* kept = nullptr);

// The live atoms reached from `seeds` along the request's graph_expand, each
// with its hop count, ordered by hop count and then id (seeds may be among
// them; the driver drops those). Nothing for a depth of 0.
Result<std::vector<UnsealedAtom>, MemoryError> graph_expansion_hits(
    Memory& memory, const std::string& region, const RegionAttachment& attachment,
    const RecallQuery& query, std::span<const std::int64_t> seeds, const CancelTokenRef& cancel);

}  // namespace orvanta::mem
