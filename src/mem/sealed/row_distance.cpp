/*
 * Measures a row against a fixed query under the region's metric. Rows of the query's length go
 * through the index's own point distance, others through a double-precision loop over the shared
 * prefix, and both results pass the same finiteness check.
 */
#include "mem/sealed/row_distance.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace orvanta::mem {
namespace {

// The distance over the first min(|query|, |row|) components, in double
// precision; none for cosine with a zero norm on either side.
std::optional<float> prefix_distance(EmbeddingMetric metric, std::span<const float> query,
                                     std::span<const float> row) {
  const std::size_t n = std::min(query.size(), row.size());
  double dot = 0, qq = 0, xx = 0, l2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double q = query[i], x = row[i];
    dot += q * x;
    qq += q * q;
    xx += x * x;
    l2 += (q - x) * (q - x);
  }
  switch (metric) {
    case EmbeddingMetric::Cosine: {
      const double norms = std::sqrt(qq) * std::sqrt(xx);
      // Cosine is undefined without a direction, and dividing would give NaN. An empty prefix also
      // ends here.
      if (norms == 0.0) return std::nullopt;
      return static_cast<float>(1.0 - dot / norms);
    }
    case EmbeddingMetric::L2:
      return static_cast<float>(std::sqrt(l2));
    case EmbeddingMetric::Inner:
      // Negated so that a larger inner product ranks as nearer: a dot of 3 gives -3.
      return static_cast<float>(-dot);
  }
  return std::nullopt;
}

}  // namespace

RowDistance::RowDistance(EmbeddingMetric metric, std::span<const float> query)
    : metric_(metric), query_(query), measure_(ann_metric_of(metric), query) {}

Result<std::optional<float>, MemoryError> RowDistance::operator()(std::span<const float> row) {
  const std::optional<float> distance =
      row.size() == query_.size() ? measure_(row) : prefix_distance(metric_, query_, row);
  // An absent distance passes through as a valid answer; NaN and infinity become errors.
  if (distance && !std::isfinite(*distance))
    return std::unexpected(invalid("vector distance is outside the finite f32 range"));
  return distance;
}

}  // namespace orvanta::mem
