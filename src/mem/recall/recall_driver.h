// Hybrid recall: the steps of Memory::recall_query (defined in
// recall_driver.cpp) that other paths share, and the result charge every
// recall's hits pass before they leave the engine.
//
// One recall: resolve and pin the region; check the weights; copy the
// reranker setting; take or embed the query vector (the embedder runs with no
// engine lock held); read one bounded window of the nearest live atoms,
// max(4 x k, 4096) rows ordered by the region's distance operator; score the
// window's keyword relevance (BM25 over the window only); fuse the four
// components or rerank; select by MMR or expand along edges when asked;
// keep k; stamp the hits as accessed.
//
// Layer: mem.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "mem/embedding_metric.h"
#include "mem/memory_error.h"
#include "mem/recall/recall_records.h"
#include "sql/value/value.h"

namespace orvanta::mem {

struct KeptVectors;

class Embedder;
class Memory;
struct RegionAttachment;

// The candidate window of a request for `k` hits: 4 x k rows, at least 4096.
std::uint64_t candidate_window(std::uint64_t k) noexcept;

// The SQL distance operator of a metric: cosine "<=>", l2 "<->", inner "<#>".
std::string_view distance_operator(EmbeddingMetric metric) noexcept;

// "recall fusion weight '{}' must be finite" for the first weight (semantic,
// keyword, recency, importance) that is NaN or infinite; "recall fusion
// weights exceed the finite score range" when the f32 sum of the negative
// parts or of the positive parts is not finite.
Result<void, MemoryError> check_fusion_weights(const FusionWeights& weights);

// The query's vector from the embedder: the first vector of one query-text
// call ("embedder returned no vector" for none). An embedder failure is
// MemoryError::Embedding, its interruption the interrupted error.
Result<std::vector<float>, MemoryError> embed_query(Embedder& embedder, std::string_view text,
                                                    const CancelTokenRef& cancel);

// The window statement of a plaintext region and its parameters: $1 the
// query vector, $2 the region id, one per admitted kind, the payload filter
// as compact JSON text when given, and `now` (µs) for expiry, which is
// always judged at the current time. Atoms superseded by a live atom of the
// region are left out unless the request includes them. The eleven columns
// are those decode_recall_row reads, the keyword slot 0.0; `with_vectors`
// adds a twelfth, the stored embedding, for a selection over the hits'
// vectors.
struct CandidateStatement {
  std::string sql;
  std::vector<sql::Value> params;
};
Result<CandidateStatement, MemoryError> plaintext_candidate_statement(
    const RegionAttachment& attachment, const RecallQuery& query,
    std::span<const float> query_vector, std::int64_t now, bool with_vectors = false);

// Runs the statement on a connection of its own after revalidating the
// region (under the key-lifecycle lock, released before the query; a
// region-use count is held meanwhile) and decodes every row, charging each to
// the row budget; with `kept`, each row's twelfth column (the statement's
// vectors) goes there under the row's id. A region found gone loses its
// stale attachment.
Result<std::vector<RecallCandidate>, MemoryError> fetch_plaintext_candidates(
    Memory& memory, const std::string& region, const RegionAttachment& attachment,
    std::string_view sql, std::span<const sql::Value> params, const CancelTokenRef& cancel,
    KeptVectors* kept = nullptr);

// Charges every hit (kind, text and payload) to the innermost result budget,
// in order; the first refusal releases all hits and is returned. The hits
// come back unchanged.
Result<std::vector<UnsealedAtom>, MemoryError> finish_recall_hits(std::vector<UnsealedAtom> hits);

}  // namespace orvanta::mem
