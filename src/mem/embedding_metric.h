// EmbeddingMetric: the metric of an embedder and of its region, stored by
// name in memory_regions.embedding_metric and in atom table names.
//
// Layer: mem. The codes are the memory engine's own (the vector layer's
// AnnMetric numbers its metrics differently).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvanta::vector {
enum class AnnMetric : std::uint8_t;
}

namespace orvanta::mem {

enum class EmbeddingMetric : std::uint8_t { Cosine = 0, L2 = 1, Inner = 2 };

// "cosine", "l2" or "inner".
std::string_view metric_name(EmbeddingMetric metric) noexcept;
// The metric named exactly (case-sensitive) by `name`, or none.
std::optional<EmbeddingMetric> metric_from_name(std::string_view name) noexcept;

// The vector layer's code of the same metric.
vector::AnnMetric ann_metric_of(EmbeddingMetric metric) noexcept;

}  // namespace orvanta::mem
