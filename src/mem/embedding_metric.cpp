#include "mem/embedding_metric.h"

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
  return "cosine";
}

std::optional<EmbeddingMetric> metric_from_name(std::string_view name) noexcept {
  if (name == "cosine") return EmbeddingMetric::Cosine;
  if (name == "l2") return EmbeddingMetric::L2;
  if (name == "inner") return EmbeddingMetric::Inner;
  return std::nullopt;
}

}  // namespace orvanta::mem
