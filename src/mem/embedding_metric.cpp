/*
 * Translates the engine's metric to and from its name and into the vector layer's enum, case by
 * case, because the two enums number their metrics differently and a plain cast could select the
 * wrong one.
 */
#include "mem/embedding_metric.h"

#include "vector/ann_index.h"

namespace orvanta::mem {

std::string_view metric_name(EmbeddingMetric metric) noexcept {
  switch (metric) {
    case EmbeddingMetric::Cosine:
      return "cosine";
    case EmbeddingMetric::L2:
      return "l2";
    case EmbeddingMetric::Inner:
      return "inner";
  }
  // Reached only by a value outside the enum, such as a cast 3.
  return "cosine";
}

std::optional<EmbeddingMetric> metric_from_name(std::string_view name) noexcept {
  if (name == "cosine") return EmbeddingMetric::Cosine;
  if (name == "l2") return EmbeddingMetric::L2;
  if (name == "inner") return EmbeddingMetric::Inner;
  return std::nullopt;
}

vector::AnnMetric ann_metric_of(EmbeddingMetric metric) noexcept {
  switch (metric) {
    case EmbeddingMetric::Cosine:
      return vector::AnnMetric::Cosine;
    case EmbeddingMetric::L2:
      return vector::AnnMetric::L2;
    case EmbeddingMetric::Inner:
      return vector::AnnMetric::Inner;
  }
  return vector::AnnMetric::Cosine;
}

}  // namespace orvanta::mem
