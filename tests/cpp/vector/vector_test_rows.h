// Deterministic build rows for tests of the ANN handle and its segments.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "ann/ann_test_points.h"
#include "vector/ann_index.h"

namespace orvanta::vector::testing {
// One build row from literal values.
inline AnnBuildRow row(std::vector<float> v, std::uint64_t id, std::vector<std::uint32_t> attrs = {}) {
  return {WipingVector<float>(v.begin(), v.end()), id, std::move(attrs)};
}

// n rows of dimension dim around a few centres; row ids spread over u64 and
// shuffled; `arity` columns with `values` codes each.
inline std::vector<AnnBuildRow> make_rows(std::size_t n, std::size_t dim, std::size_t arity,
                                          std::uint32_t values, std::uint64_t seed) {
  const auto pts = ann::testing::clustered_points(n, dim, 16, seed);
  ann::testing::Lcg rng(seed + 1);
  std::vector<AnnBuildRow> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    rows[i].vector.assign(pts.begin() + static_cast<std::ptrdiff_t>(i * dim),
                          pts.begin() + static_cast<std::ptrdiff_t>((i + 1) * dim));
    rows[i].row_id = (static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ULL) ^ seed;
    for (std::size_t j = 0; j < arity; ++j) {
      rows[i].attributes.push_back(static_cast<std::uint32_t>(rng.next() % values));
    }
  }
  return rows;
}

inline std::vector<float> query_of(std::size_t dim, ann::testing::Lcg& rng) {
  std::vector<float> q(dim);
  for (auto& x : q) x = 4.0f * rng.unit();
  return q;
}

// Rows of the shared graph index: above the scan-only bound, four common
// attribute values and one point with a value of its own (a cell below 0.1 %).
inline constexpr std::size_t kGraphRows = 20040;
inline constexpr std::size_t kGraphDim = 4;

inline std::vector<AnnBuildRow> graph_rows() {
  auto rows = make_rows(kGraphRows, kGraphDim, 1, 4, 12);
  rows[17].attributes[0] = 4;
  return rows;
}

// Built once per metric and shared by the tests of this executable (a graph
// build of this size takes seconds).
inline const AnnIndex& shared_graph_index(AnnMetric metric) {
  static const AnnIndex l2 = AnnIndex::build(graph_rows(), 1, AnnMetric::L2, kGraphDim).value();
  if (metric == AnnMetric::L2) return l2;
  static const AnnIndex cosine =
      AnnIndex::build(graph_rows(), 1, AnnMetric::Cosine, kGraphDim).value();
  return cosine;
}

}  // namespace orvanta::vector::testing
