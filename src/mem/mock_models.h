// Deterministic, model-free implementations of the model interfaces, for
// tests and quick starts; their numbers are the same on every platform.
//
// Words, for both: maximal runs of characters outside the Unicode
// White_Space set, compared and hashed as their UTF-8 bytes (no case
// folding, punctuation belongs to the word).
//
// Layer: mem.
#pragma once

#include <cstdint>

#include "mem/model_interfaces.h"

namespace orvanta::mem {

// A hashed bag of words: each word adds 1.0 to element FNV-1a-64(word) mod
// dim. Vectors hold raw counts (not normalised); queries embed like
// passages. Model id "mock-fnv1a-bow-v1".
class MockEmbedder final : public Embedder {
 public:
  MockEmbedder(std::uint64_t dim, EmbeddingMetric metric) : dim_(dim), metric_(metric) {}

  std::size_t dim() const override { return static_cast<std::size_t>(dim_); }
  EmbeddingMetric metric() const override { return metric_; }
  std::string_view model_id() const override { return "mock-fnv1a-bow-v1"; }
  Result<EmbeddingVectors, EmbedError> embed_with_cancel(TextList texts,
                                                         const CancelToken* cancel) override;

 private:
  std::uint64_t dim_;
  EmbeddingMetric metric_;
};

// Scores a passage by how many of its words (every occurrence) equal some
// query word. Model id "mock-reranker".
class MockReranker final : public Reranker {
 public:
  std::string_view model_id() const override { return "mock-reranker"; }
  Result<std::vector<float>, EmbedError> rerank_with_cancel(std::string_view query,
                                                            TextList passages,
                                                            const CancelToken* cancel) override;
};

}  // namespace orvanta::mem
