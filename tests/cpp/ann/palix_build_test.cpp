/*
 * Runs palix_build on small stores and checks which failure is reported first, how points are
 * renumbered so that each cell is a contiguous range, and when an index gets a graph and codes or
 * stays scan-only. Stores are filled field by field, so bad values reach the build itself. The
 * resulting graphs are passed back to the local graph validator with the index's own cells and
 * medoids.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ann/graph_builder.h"
#include "ann/medoids.h"
#include "ann/palix_index.h"
#include "ann_test_points.h"

namespace orvanta::ann {
namespace {

using U32s = std::vector<std::uint32_t>;

// No validation happens here, which is how a NaN can get as far as palix_build. A dim of zero
// gives zero points instead of a division by zero.
PointStore raw_store(std::vector<float> values, std::size_t dim, AttributeColumns columns) {
  PointStore s;
  s.len = dim == 0 ? 0 : values.size() / dim;
  s.vectors.assign(values.begin(), values.end());
  s.dim = dim;
  s.attributes = std::move(columns);
  return s;
}

// Columns of n points; `w` positions, each value varying with the point.
AttributeColumns varying_columns(std::size_t n, std::size_t w) {
  // Columns come first, then points: cols[j][i] is bit j of i. Point 5 gets 1, 0, 1, 0 and so on.
  // With 20 points, i stays below 32, so columns 5 to 15 hold zeros, while the low five bits still
  // give each point a tuple of its own.
  AttributeColumns cols(w, U32s(n));
  for (std::size_t j = 0; j < w; ++j) {
    for (std::size_t i = 0; i < n; ++i) cols[j][i] = static_cast<std::uint32_t>((i >> j) & 1);
  }
  return cols;
}

TEST(PalixBuild, ErrorsInStepOrder) {
  PalixBuildParams bad;
  bad.graph_expansion = 0;
  PalixBuildParams global;  // covering-strength check applies
  global.sigma_high = 0.5f;
  global.scan_only_max_points = 1;
  PalixBuildParams wide = global;
  // Choosing 8 of 16 attributes gives 12870 subsets, well over the limit of 4096 named in the
  // message.
  wide.coverage_subset_size = 8;
  struct Case {
    const char* name;
    PointStore store;
    PalixBuildParams params;
    PalixError expected;
  };
  Case cases[] = {
      {"empty store before bad parameters", raw_store({}, 2, {}), bad,
       PalixError::invalid_input("cannot build index from empty point store")},
      {"parameters", raw_store({1, 2}, 2, {}), bad,
       PalixError::invalid_input("graph_expansion must be greater than zero")},
      {"covering strength over 16 attributes", raw_store(std::vector<float>(40, 0.5f), 2,
                                                         varying_columns(20, 16)),
       wide,
       PalixError::invalid_input("covering strength t=8 over 16 attributes requires more than "
                                 "4096 subsets; lower t or reduce the attribute schema")},
  };
  for (auto& c : cases) {
    const auto r = palix_build(std::move(c.store), c.params);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
  }
  // Vector data is checked after renumbering: point 1 of the input is now 0.
  const auto nan = palix_build(raw_store({1, 2, std::nanf(""), 4}, 2, {{1, 0}}), PalixBuildParams{});
  ASSERT_FALSE(nan.has_value());
  // Point 1 has attribute value 0 and sorts ahead of point 0, so the NaN moves from flat index 2
  // to 0. Searching backwards from position 0 can match only at the start, which makes this a
  // prefix test.
  EXPECT_EQ(nan.error().message.rfind("vector value at flat index 0 must be finite", 0), 0u)
      << nan.error().message;
}

TEST(PalixBuild, RenumbersPointsByCell) {
  // Tuples [1, 5], [0, 7], [1, 5] in input order.
  const auto r = palix_build(raw_store({10, 20, 30}, 1, {{1, 0, 1}, {5, 7, 5}}), PalixBuildParams{});
  ASSERT_TRUE(r.has_value());
  // Indexed by new ID and holding the input ID. Tuple [0, 7] sorts first, so input point 1 becomes
  // 0; points 0 and 2 share [1, 5] and keep their input order as 1 and 2.
  EXPECT_EQ(r->original_ids, (U32s{1, 0, 2}));
  EXPECT_EQ(r->point_cell, (U32s{0, 1, 1}));
  ASSERT_EQ(r->partition.cells.size(), 2u);
  EXPECT_EQ(r->partition.cells[0].tuple, (U32s{0, 7}));
  EXPECT_EQ(r->partition.cells[1].points, (U32s{1, 2}));
  EXPECT_EQ(r->store.vectors, (WipingVector<float>{20, 10, 30}));
  EXPECT_EQ(r->store.attributes[0], (U32s{0, 1, 1}));
  EXPECT_EQ(r->medoids, (U32s{0, 1}));
  // Three points need four offsets, and all zeros mean that no point has a neighbor.
  EXPECT_EQ(r->graph.offsets, (U32s{0, 0, 0, 0}));
  EXPECT_EQ(r->global_medoid, 0u);
}

TEST(PalixBuild, ScanOnlyRulesAndCodes) {
  struct Case {
    const char* name;
    std::uint8_t metric;
    std::size_t n;
    std::size_t scan_only_max;
    bool graph;
  };
  // The bound is inclusive: 60 points at a bound of 60 get no graph, 61 do. Inner product gets
  // none even with a bound of 0.
  const Case cases[] = {
      {"single point", kMetricL2, 1, 0, true},
      {"n at the scan-only bound", kMetricL2, 60, 60, false},
      {"one above the bound", kMetricL2, 61, 60, true},
      {"cosine above the bound", kMetricCosine, 61, 60, true},
      {"inner whatever n is", kMetricInner, 61, 0, false},
  };
  for (const auto& c : cases) {
    PalixBuildParams p;
    p.metric = c.metric;
    p.scan_only_max_points = c.scan_only_max;
    p.m_local = 8;
    auto pts = testing::clustered_points(c.n, 4, 3, 11);
    const auto r = palix_build(raw_store(pts, 4, {U32s(c.n, 0)}), p);
    // The streamed part, with r.error(), is evaluated when the assertion fails and not otherwise,
    // so a successful result is not asked for its error.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    // One code per coordinate, so 61 points of dimension 4 give 244 codes.
    EXPECT_EQ(r->sq8.codes.size(), c.graph ? c.n * 4 : 0) << c.name;
    EXPECT_TRUE(r->binary.words.empty()) << c.name;
    EXPECT_EQ(r->binary.code_words, 1u) << c.name;
    EXPECT_EQ(r->norms.size(), c.metric == kMetricCosine ? c.n : 0) << c.name;
    EXPECT_EQ(r->graph.len, c.n) << c.name;
    // A lone point counts as a graph case but has no other point to link to.
    EXPECT_EQ(r->graph.neighbors.empty(), !c.graph || c.n == 1) << c.name;
    if (!c.graph) {
      EXPECT_EQ(r->medoids, scan_only_medoids(r->partition.cells)) << c.name;
    }
    if (c.graph && c.n > 1) {
      EXPECT_TRUE(palix_validate_local_graph(r->graph, r->partition.cells, r->medoids, true))
          << c.name;
    }
  }
}

}  // namespace
}  // namespace orvanta::ann
