/*
 * Admits raw vectors and attribute columns into a PointStore after checking shape, then values,
 * then column lengths. The first failure is returned as an error and no store is made. The
 * remaining functions read a finished store: one attribute, a column's distinct count, or the
 * norms that cosine distances use.
 */
#include "ann/point_store.h"

#include <fmt/core.h>

#include <cmath>
#include <limits>
#include <unordered_set>

#include "ann/build_params.h"
#include "ann/distance.h"
#include "ann/fallible_alloc.h"
#include "common/float_text.h"
#include "common/internal_error.h"

namespace orvanta::ann {

namespace {

constexpr std::uint64_t kMaxPoints = 4294967296ULL;  // ids are u32

}  // namespace

std::uint32_t PointStore::attribute(std::size_t column, std::size_t point) const {
  if (column >= attributes.size() || point >= attributes[column].size()) {
    unreachable("point store attribute index out of range");
  }
  return attributes[column][point];
}

// Two values within the bound B differ by at most 2B, so a squared distance is at most dim * 4 * B
// * B, half the f32 maximum. For dim = 2, B is about 4.61e18 and the sum stays near 1.70e38. A dim
// of zero would divide by zero, so the caller below refuses it first.
double dimension_bound(std::size_t dim) noexcept {
  return std::sqrt(3.4028234663852886e38 / (static_cast<double>(dim) * 8.0));
}

Result<std::size_t, PalixError> check_vector_shape(std::size_t length, std::size_t dim) {
  if (dim == 0) {
    return std::unexpected(PalixError::invalid_input("vector dimension must be greater than zero"));
  }
  // The zero test above must precede this remainder. Length 10 with dimension 4 is refused; length
  // 0 passes and gives n = 0.
  if (length % dim != 0) {
    return std::unexpected(PalixError::invalid_input(
        fmt::format("vector data length {} must be divisible by dimension {}", length, dim)));
  }
  const std::size_t n = length / dim;
  // The largest accepted count is 4294967295, so the count itself fits in a u32 too.
  if (n >= kMaxPoints) {
    return std::unexpected(PalixError::overflow("point count exceeds the u32 identifier space"));
  }
  return n;
}

Result<void, PalixError> palix_check_finite_values(std::span<const float> values,
                                                   std::size_t dim, std::string_view label) {
  if (dim == 0) {
    return std::unexpected(
        PalixError::invalid_input(fmt::format("{} dimension must be greater than zero", label)));
  }
  const double bound = dimension_bound(dim);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float v = values[i];
    // NaN compares false with the bound, so it needs the explicit finiteness test.
    if (!std::isfinite(v) || std::fabs(static_cast<double>(v)) > bound) {
      return std::unexpected(PalixError::invalid_input(fmt::format(
          "{} value at flat index {} must be finite with absolute magnitude at most {} for "
          "dimension {}, got {}",
          label, i, shortest_text(bound), dim, shortest_text(v))));
    }
  }
  return {};
}

Result<PointStore, PalixError> palix_validate_vectors(WipingVector<float> vectors,
                                                      std::size_t dim,
                                                      AttributeColumns attributes) {
  // The shape check supplies the n that each column is measured against.
  const std::size_t n = ORV_TRY(check_vector_shape(vectors.size(), dim));
  ORV_CHECK(palix_check_finite_values(vectors, dim, "vector"));
  for (std::size_t j = 0; j < attributes.size(); ++j) {
    if (attributes[j].size() != n) {
      return std::unexpected(PalixError::invalid_input(
          fmt::format("attribute column {} length {} must equal point count {}", j,
                      attributes[j].size(), n)));
    }
  }
  return PointStore{std::move(vectors), std::move(attributes), dim, n};
}

std::size_t attribute_distinct_count(const PointStore& store, std::size_t column) {
  if (column >= store.attributes.size()) unreachable("attribute column out of range");
  const auto& values = store.attributes[column];
  std::unordered_set<std::uint32_t> seen(values.begin(), values.end());
  return seen.size();
}

Result<WipingVector<double>, PalixError> exact_cosine_norms(const PointStore& store,
                                                            std::uint8_t metric) {
  WipingVector<double> norms;
  if (metric != kMetricCosine) return norms;
  // Reserving everything up front lets an allocation failure become an Overflow error before any
  // norm is computed.
  const std::string reason = try_allocate([&] { norms.reserve(store.len); });
  if (!reason.empty()) {
    return std::unexpected(PalixError::overflow(fmt::format(
        "cannot allocate exact cosine norm cache for {} points: {}", store.len, reason)));
  }
  for (std::size_t i = 0; i < store.len; ++i) {
    const auto v = store.vector(i);
    const double s = palix_dot(v, v);
    // A zero vector passes with norm 0. A squared norm of 1.00005 passes and is stored as about
    // 1.000025, not rounded to 1; 1.0002 is refused.
    if (s != 0.0 && std::fabs(s - 1.0) > 0.0001) {
      return std::unexpected(PalixError::invalid_format(
          fmt::format("cosine point {} must be zero or unit-normalized, got squared norm {}", i,
                      shortest_text(s))));
    }
    norms.push_back(std::sqrt(s));
  }
  return norms;
}

}  // namespace orvanta::ann
