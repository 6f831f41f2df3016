/*
 * Tests the pieces that join the cells of an index into one graph, then whole builds and searches
 * over it. Covering subsets, the medoid chain and the random overlay are checked alone on small
 * inputs. global_params() and global_index() then supply a common index of six cells, on which the
 * edges, the ranking of target cells and the recall of filtered searches are measured. Builds are
 * repeated under several thread counts and must give identical arrays.
 */
#include "ann/global_graph.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "ann/graph_builder.h"
#include "ann/medoids.h"
#include "ann/palix_index.h"
#include "ann/search.h"
#include "ann_test_points.h"

namespace orvanta::ann {
namespace {

using U32s = std::vector<std::uint32_t>;
using Subsets = std::vector<std::vector<std::size_t>>;

TEST(CoveringSubsets, LexicographicAndLimited) {
  EXPECT_EQ(covering_subsets(4, 2, 6).value(),
            (Subsets{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}));
  // Strength 0 yields one empty subset, not an empty list, in line with C(3, 0) = 1.
  EXPECT_EQ(covering_subsets(3, 0, 1).value(), (Subsets{{}}));
  EXPECT_EQ(covering_subsets(3, 3, 1).value(), (Subsets{{0, 1, 2}}));
  EXPECT_EQ(covering_subset_count(13, 6).value(), 1716u);
  // A strength above the number of attributes counts like the full set: C(3, 3) = 1.
  EXPECT_EQ(covering_subset_count(3, 9).value(), 1u);
  // C(16, 8) is 12870, well over the bound of 4096, while C(13, 6) = 1716 above stays within it.
  EXPECT_EQ(covering_subset_count(16, 8).error().message,
            "covering strength t=8 over 16 attributes requires more than 4096 subsets; lower t "
            "or reduce the attribute schema");
}

TEST(OverlayAndChain, AppendOrder) {
  GraphBuilder chain = GraphBuilder::create(20).value();
  // Consecutive medoids are linked both ways, so 9, in the middle, receives 4 and then 17. Node 20
  // further down is the first id outside a builder of 20.
  ASSERT_TRUE(link_medoid_chain(U32s{4, 9, 17}, chain).has_value());
  EXPECT_EQ(chain.row(4), (U32s{9}));
  EXPECT_EQ(chain.row(9), (U32s{4, 17}));
  EXPECT_EQ(chain.row(17), (U32s{9}));
  EXPECT_EQ(link_medoid_chain(U32s{4, 20}, chain).error().message,
            "graph node 20 is outside the builder's 20-node range");
  // Two points: one permutation that either swaps (each row gets the other
  // point twice) or leaves both fixed.
  GraphBuilder two = GraphBuilder::create(2).value();
  add_random_overlay(2, 4, kDefaultSeed, two);
  EXPECT_TRUE(two.row(0) == U32s{} || two.row(0) == (U32s{1, 1}));
  // Every round moves most points; same seed, same rows.
  GraphBuilder a = GraphBuilder::create(50).value(), b = GraphBuilder::create(50).value();
  add_random_overlay(50, 4, 7, a);
  add_random_overlay(50, 4, 7, b);
  GraphBuilder none = GraphBuilder::create(50).value();
  add_random_overlay(50, 0, 7, none);
  std::size_t total = 0;
  for (std::size_t i = 0; i < 50; ++i) {
    EXPECT_EQ(a.row(i), b.row(i));
    EXPECT_LE(a.row(i).size(), 4u);
    EXPECT_TRUE(none.row(i).empty());
    total += a.row(i).size();
  }
  // Fifty rows of at most four entries hold up to 200; the lower bound leaves room for points that
  // a permutation maps to themselves.
  EXPECT_GT(total, 150u);
}

// Builds an index over n points in six dimensions. The attribute pair (i % 3, (i / 3) % 2) repeats
// with period 6, so point 4 gets (1, 1) and 1200 points spread evenly, 200 to each of the six
// combinations.
PalixIndex global_index(std::size_t n, PalixBuildParams p) {
  const auto pts = testing::clustered_points(n, 6, 10, 31);
  PointStore s;
  s.len = n;
  s.dim = 6;
  s.vectors.assign(pts.begin(), pts.end());
  s.attributes.assign(2, U32s(n));
  for (std::size_t i = 0; i < n; ++i) {
    s.attributes[0][i] = static_cast<std::uint32_t>(i % 3);
    s.attributes[1][i] = static_cast<std::uint32_t>((i / 3) % 2);
  }
  auto r = palix_build(std::move(s), p);
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return std::move(*r);
}

PalixBuildParams global_params() {
  PalixBuildParams p;
  p.sigma_high = 0.5f;
  p.scan_only_max_points = 0;
  p.m_local = 10;
  p.beam_width = 24;
  return p;
}

TEST(GlobalStructure, CrossCellEdgesOverlayChainAndGlobalMedoid) {
  const PalixBuildParams p = global_params();
  const PalixIndex ix = global_index(1200, p);
  ASSERT_EQ(ix.partition.cells.size(), 6u);
  EXPECT_EQ(ix.global_medoid, compute_global_medoid(ix.store, p.metric));
  EXPECT_TRUE(palix_validate_neighbor_lists(ix.graph, "graph").has_value());
  EXPECT_TRUE(palix_validate_local_graph(ix.graph, ix.partition.cells, ix.medoids, true).has_value());
  std::size_t crossing = 0;
  for (std::uint32_t i = 0; i < ix.store.len; ++i) {
    // Each comparison adds 1 when an edge leaves its cell. For 1200 points the total must pass
    // 4800, more than the overlay can supply with four per point.
    for (const auto j : ix.graph.row(i)) crossing += ix.point_cell[j] != ix.point_cell[i];
  }
  // At most m_greedy cross-cell neighbours per point plus the overlay's four.
  EXPECT_GT(crossing, ix.store.len * 4);
  for (std::size_t c = 1; c < ix.medoids.size(); ++c) {
    const auto row = ix.graph.row(ix.medoids[c - 1]);
    // The binary search relies on the finished graph keeping each row sorted, which the
    // neighbor-list validation above is there to confirm.
    EXPECT_TRUE(std::binary_search(row.begin(), row.end(), ix.medoids[c])) << c;
  }
  // The same graph under any thread count.
  for (const int threads : {1, 2, 8}) {
    // The arena caps the threads available to the build. Comparing the raw arrays also catches a
    // change in layout, not just in the set of edges.
    tbb::task_arena arena(threads);
    arena.execute([&] {
      const PalixIndex again = global_index(1200, p);
      EXPECT_EQ(again.graph.offsets, ix.graph.offsets) << threads;
      EXPECT_EQ(again.graph.neighbors, ix.graph.neighbors) << threads;
    });
  }
}

TEST(GlobalStructure, CrossCellSearchStaysInsideTheFilter) {
  PalixBuildParams p = global_params();
  const PalixIndex ix = global_index(1200, p);
  testing::Lcg rng(8);
  std::size_t found = 0, wanted = 0;
  for (int t = 0; t < 30; ++t) {
    std::vector<float> q(6);
    for (auto& x : q) x = 4.0f * rng.unit();
    // Odd trials search all six cells, even ones only cells 1 and 4, so the search has to cope
    // with neighbours it may not return.
    const std::vector<std::size_t> cells = t % 2 ? std::vector<std::size_t>{0, 1, 2, 3, 4, 5}
                                                 : std::vector<std::size_t>{1, 4};
    const auto [hits, path] = palix_search_graph(ix, q, cells, 10, 24);
    EXPECT_EQ(path, SearchPath::CrossCellGraph);
    for (const auto& h : hits) {
      EXPECT_TRUE(std::find(cells.begin(), cells.end(), ix.point_cell[h.id]) != cells.end());
    }
    const auto truth = palix_search_exact(ix, q, cells, 10);
    for (const auto& h : truth) {
      ++wanted;
      found += std::find(hits.begin(), hits.end(), h) != hits.end();
    }
  }
  // Recall is pooled over the 30 queries: with ten exact hits each, at least 270 of 300 must be
  // found.
  EXPECT_GE(static_cast<double>(found) / static_cast<double>(wanted), 0.9);
  // One covering cell: the per-cell variant.
  const std::vector<float> q(6, 0.0f);
  EXPECT_EQ(palix_search_graph(ix, q, std::vector<std::size_t>{2}, 5, 24).second,
            SearchPath::PerCellGraph);
}

TEST(GlobalStructure, TargetTableRanksOtherCells) {
  const PalixBuildParams p = global_params();
  const PalixIndex ix = global_index(1200, p);
  const auto [table, e] = cross_cell_target_table(ix.medoids, ix.sq8, p, 24).value();
  ASSERT_EQ(e, 5u);  // min(max(12, 4), 6 - 1, 24)
  PalixBuildParams sampled = p;
  sampled.cross_cell_exact_ranking_limit = 0;  // always sampled
  const auto [sample, e2] = cross_cell_target_table(ix.medoids, ix.sq8, sampled, 24).value();
  ASSERT_EQ(e2, 5u);
  for (std::size_t c = 0; c < 6; ++c) {
    // The table is flat, with e target cells for each source cell: the row of cell 2 takes entries
    // 10 to 14.
    U32s row(table.begin() + c * e, table.begin() + (c + 1) * e);
    EXPECT_EQ(std::count(row.begin(), row.end(), c), 0);
    // Starts below every possible distance so that the first target passes; equal distances are
    // allowed after that.
    float last = -1.0f;
    for (const auto g : row) {
      const float s = sq8_code_distance(ix.sq8, ix.medoids[c], ix.medoids[g]);
      EXPECT_GE(s, last);
      last = s;
    }
    U32s srow(sample.begin() + c * e, sample.begin() + (c + 1) * e);
    // Sorting comes only after the ranking check, because it destroys the order by distance and
    // leaves just the sets to compare.
    std::sort(row.begin(), row.end());
    std::sort(srow.begin(), srow.end());
    // With pool = cells - 1 every other cell is sampled: the same set.
    EXPECT_EQ(row, srow) << c;
  }
}

TEST(GlobalStructure, ThirteenAttributesAtStrengthSixBuild) {
  PalixBuildParams p = global_params();
  p.coverage_subset_size = 6;  // C(13, 6) = 1716 subsets
  const std::size_t n = 64;
  const auto pts = testing::clustered_points(n, 3, 4, 2);
  PointStore s;
  s.len = n;
  s.dim = 3;
  s.vectors.assign(pts.begin(), pts.end());
  s.attributes.assign(13, U32s(n));
  for (std::size_t j = 0; j < 13; ++j) {
    // Attribute j holds bit j % 3 of i, so thirteen attributes carry only three independent bits:
    // 64 points fall into 2^3 = 8 cells.
    for (std::size_t i = 0; i < n; ++i) s.attributes[j][i] = static_cast<std::uint32_t>((i >> (j % 3)) & 1);
  }
  const auto r = palix_build(std::move(s), p);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->partition.cells.size(), 8u);
  EXPECT_EQ(r->global_medoid, compute_global_medoid(r->store, p.metric));
}

}  // namespace
}  // namespace orvanta::ann
