// Scoring of a recall's candidate window: the four components (semantic
// nearness, keyword relevance, recency, importance) normalised over the
// window and fused linearly, and the reranking that replaces or combines
// with that order when a cross-encoder is set.
//
// Layer: mem. Pure functions of their inputs: no SQL, no lock. Every score is
// an f32 computed in a fixed order (the build forbids contracting products
// into fused multiply-adds), so rankings are the same on every platform.
// Candidates are moved into hits, never copied; dropped ones are wiped.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "mem/embed_error.h"
#include "mem/memory_error.h"
#include "mem/recall/recall_records.h"
#include "mem/reranker_slot.h"

namespace orvanta::mem {

class Reranker;

// At most this many passages go to one reranker call.
inline constexpr std::size_t kMaxRerankPassages = 256;

// One fused score per candidate, in candidate order, for the weights and
// the as-of anchor (µs). Semantic: (dmax - d) / range over the candidates
// with a distance (0 without one); keyword: raw / window maximum (0 when
// nothing matched); recency: halves every 30 days before the anchor (1 at or
// after it); importance: (s - smin) / range. A range below 2^-23 counts as
// 2^-23, so a component shared by all candidates is 0 for each.
std::vector<float> component_scores(std::span<const RecallCandidate> candidates,
                                    const FusionWeights& weights, std::int64_t as_of_micros);

// The best `k` candidates as hits, by fused score; equal scores put a
// candidate with a distance first when the semantic weight is positive, then
// the smaller id.
std::vector<UnsealedAtom> score_candidates(std::vector<RecallCandidate> candidates,
                                           const FusionWeights& weights,
                                           std::int64_t as_of_micros, std::uint64_t k);

// How a window road that holds its candidates' texts back ranks them: the
// hits it returns take their kind, text and payload afterwards.
using HitRanker = std::function<std::vector<UnsealedAtom>(std::vector<RecallCandidate>)>;

// "reranker RRF constant must be finite and greater than zero", or "...
// exceeds the finite score range for 2 contributing rankings" when 2 / rrf_k
// overflows; Replace needs no constant.
Result<void, MemoryError> check_rrf_constant(RerankStrategy strategy, float rrf_k);

// The reranked best `k` hits. At most 256 candidates (the best by fused
// score when the window is larger, kept in window order) are sent to the
// reranker as passages; the others are dropped. Rrf scores a hit 1 / (rrf_k +
// fused rank) + 1 / (rrf_k + reranker rank), ranks from 0; Replace takes the
// reranker's score. Equal scores put the smaller id first. A reranker answer
// of the wrong length or with a non-finite score is a Backend error; no
// candidates: no call.
Result<std::vector<UnsealedAtom>, EmbedError> fuse_reranker_scores(
    Reranker& reranker, std::vector<RecallCandidate> candidates, const FusionWeights& weights,
    std::int64_t as_of_micros, RerankStrategy strategy, float rrf_k, std::string_view query_text,
    std::uint64_t k, const CancelTokenRef& cancel);

}  // namespace orvanta::mem
