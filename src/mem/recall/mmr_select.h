// MMR selection: picks k of a recall's fused hits that are relevant to the
// query but not redundant with each other (maximal marginal relevance over
// the hits' stored vectors, by cosine similarity), and the limits that
// admit an MMR recall before anything is pinned or read.
//
// Layer: mem. Only cosine regions are served. A plaintext recall keeps the
// stored vectors its window statement read (KeptVectors); otherwise they are
// read back per call, in chunks of 4096 ids under a read-budget reservation
// each. Either way the selection's copies are wiped before they are
// released; on an encrypted region the candidates are first checked live
// and held against key erasure until the selection ends.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/memory_error.h"
#include "sql/value/value.h"

namespace orvanta::mem {

class Memory;
struct RegionAttachment;

inline constexpr std::uint64_t kMaxMmrCandidates = 4096;

// The stored embedding of each candidate of a plaintext recall as its window
// statement read it (atom id -> the column's value, unchecked), kept for the
// selection so that it does not read them again.
struct KeptVectors {
  std::unordered_map<std::int64_t, sql::Value> by_id;
};

// The request checks that need no region: "MMR lambda must be finite and
// between 0 and 1", then WorkLimitExceeded "MMR candidate count" above 4096
// candidates.
Result<void, MemoryError> check_mmr_request(float lambda_mult, std::uint64_t fetch_k);

// The admission of an MMR recall on the attached region: a cosine region,
// fetch_k x dim x 4 candidate-vector bytes at most 16777216 and
// fetch_k x min(fetch_k, k) x dim similarity components at most 67108864.
Result<void, MemoryError> check_mmr_admission(const RegionAttachment& attachment,
                                              std::uint64_t fetch_k, std::uint64_t k);

// Cosine similarity in f64 over the first min(|a|, |b|) components; 0 when
// either vector is zero. The token is polled every 1024 components.
Result<double, MemoryError> cosine_similarity(std::span<const float> a, std::span<const float> b,
                                              const CancelTokenRef& cancel);

// The selection over candidate vectors in fused order: at most k indices in
// selection order. The first pick is the most query-similar candidate; each
// later one maximises lambda x query similarity - (1 - lambda) x redundancy
// (the largest similarity to a selected candidate), ties to the lower index.
// When every vector has the query's length the norms are summed once and
// the dot products run several candidates at a time; the picks are those of
// mmr_order_pairwise, which computes each similarity by cosine_similarity.
Result<std::vector<std::size_t>, MemoryError> mmr_order(
    std::span<const std::span<const float>> vectors, std::span<const float> query,
    float lambda_mult, std::uint64_t k, const CancelTokenRef& cancel);
Result<std::vector<std::size_t>, MemoryError> mmr_order_pairwise(
    std::span<const std::span<const float>> vectors, std::span<const float> query,
    float lambda_mult, std::uint64_t k, const CancelTokenRef& cancel);

// Returns at most k of the hits in MMR order, each with the fields fusion
// gave it, over the hits' stored vectors: those in `kept` when given (each
// checked as a read-back vector is, and charged alike), else read back. A
// hit whose vector is not there (its atom gone by the time it is read) is
// left out (on an encrypted region an atom already not live when the
// candidates are checked fails the call with AtomNotLive); a repeated id
// counts once, at its first place.
Result<std::vector<UnsealedAtom>, MemoryError> mmr_select(
    Memory& memory, const std::string& region, const RegionAttachment& attachment,
    std::vector<UnsealedAtom> hits, float lambda_mult, std::span<const float> query,
    std::uint64_t k, const CancelTokenRef& cancel, const KeptVectors* kept = nullptr);

}  // namespace orvanta::mem
