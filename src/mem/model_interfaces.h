// The model interfaces of the memory engine: the embedding model behind a
// region (Embedder) and the cross-encoder that can rerank recall
// (Reranker). The engine never computes an embedding or a rerank score
// itself; implementations are the deterministic mocks (mock_models.h) and
// the adapters over Python objects.
//
// Layer: mem. Implementations must allow concurrent calls: one object is
// shared by every operation on its region, on any thread. A call gets at
// most one borrowed cancel token (null when the caller has none) and stops
// with EmbedError::Interrupted once it sees it tripped.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "common/cancel_token.h"
#include "common/held_objects.h"
#include "common/result.h"
#include "mem/embed_error.h"
#include "mem/embedding_metric.h"

namespace orvanta::mem {

using TextList = std::span<const std::string_view>;
using EmbeddingVectors = std::vector<std::vector<float>>;

// Operations in slot order.
class Embedder {
 public:
  virtual ~Embedder() = default;

  // The length of every vector the model produces.
  virtual std::size_t dim() const = 0;
  virtual EmbeddingMetric metric() const = 0;
  // Stable across runs: stored with the region and compared on attach.
  virtual std::string_view model_id() const = 0;
  // One vector per text, in input order, embedded as passages.
  virtual Result<EmbeddingVectors, EmbedError> embed_with_cancel(TextList texts,
                                                                 const CancelToken* cancel) = 0;
  Result<EmbeddingVectors, EmbedError> embed(TextList texts) {
    return embed_with_cancel(texts, nullptr);
  }
  Result<EmbeddingVectors, EmbedError> embed_queries(TextList texts) {
    return embed_queries_with_cancel(texts, nullptr);
  }
  // The same for search texts; a model without a query encoding answers as
  // for passages.
  virtual Result<EmbeddingVectors, EmbedError> embed_queries_with_cancel(
      TextList texts, const CancelToken* cancel) {
    return embed_with_cancel(texts, cancel);
  }
  // The application objects this model holds strong references to, each
  // once (common/held_objects.h); the first non-zero answer, else 0.
  virtual int visit_held_objects(HeldObjectVisit /*visit*/, void* /*context*/) const { return 0; }
};

// Operations in slot order.
class Reranker {
 public:
  virtual ~Reranker() = default;

  virtual std::string_view model_id() const = 0;
  // One finite score per passage, in passage order, higher meaning more
  // relevant.
  virtual Result<std::vector<float>, EmbedError> rerank_with_cancel(std::string_view query,
                                                                    TextList passages,
                                                                    const CancelToken* cancel) = 0;
  Result<std::vector<float>, EmbedError> rerank(std::string_view query, TextList passages) {
    return rerank_with_cancel(query, passages, nullptr);
  }
  // As Embedder::visit_held_objects.
  virtual int visit_held_objects(HeldObjectVisit /*visit*/, void* /*context*/) const { return 0; }
};

}  // namespace orvanta::mem
