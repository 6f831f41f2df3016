/*
 * Tests the graph built inside each cell, from tiny cells with all possible edges to a cell of
 * 4000 points. The helpers lay cells over consecutive ids and turn edge lists into a
 * NeighborGraph, so that the library's validators can judge degree, reachability and separation of
 * cells. Other tests demand identical edges under different thread counts and different ones when
 * the seed or cell index changes. The pruning rule is checked last, on points along a line.
 */
#include "ann/local_graph.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <set>

#include "ann/build_params.h"
#include "ann/distance.h"
#include "ann/graph_builder.h"
#include "ann/medoids.h"
#include "ann/neighbor_graph.h"
#include "ann/partition.h"
#include "ann/point_store.h"
#include "ann_test_points.h"
#include "ann_test_support.h"

namespace orvanta::ann {
namespace {

using Edge = std::pair<std::uint32_t, std::uint32_t>;

using testing::store_of;

// Cells of the given sizes over consecutive ids.
std::vector<PartitionCell> cells_of(std::initializer_list<std::size_t> sizes) {
  std::vector<PartitionCell> cells;
  std::uint32_t next = 0;
  // The tag gives each cell a distinct key, while next keeps counting across cells: sizes 2 and 1
  // give points {0, 1} and {2}.
  std::uint32_t tag = 0;
  for (const std::size_t s : sizes) {
    PartitionCell c{{tag++}, {}};
    for (std::size_t i = 0; i < s; ++i) c.points.push_back(next++);
    cells.push_back(std::move(c));
  }
  return cells;
}

NeighborGraph graph_of(std::size_t n, const std::vector<LocalGraphEdges>& per_cell) {
  // Conversion sorts rows and merges repeats, so a graph made here cannot show faults of that
  // kind; tests that care inspect pairs() directly.
  GraphBuilder b = GraphBuilder::create(n).value();
  for (const auto& cell : per_cell) {
    for (const auto& [from, to] : cell.pairs()) EXPECT_TRUE(b.add_edge(from, to).has_value());
  }
  return GraphBuilder::into_csr(std::move(b)).value();
}

TEST(LocalGraph, SmallCellsGetTheCompleteGraph) {
  PalixBuildParams params;
  // Two points with a bound of one neighbor each: the complete graph just fits.
  params.m_local = 1;
  const PointStore two = store_of({0, 1}, 1);
  const auto e2 = build_cell_local_graph(params, two, cells_of({2}));
  EXPECT_EQ(e2[0].pairs(), (std::vector<Edge>{{0, 1}, {1, 0}}));

  const PointStore one = store_of({3}, 1);
  EXPECT_TRUE(build_cell_local_graph(params, one, cells_of({1}))[0].targets.empty());

  params.m_local = 48;
  // With m_local = 48, a cell of 49 is the largest in which every point can link to all others
  // within the bound, giving 49 x 48 = 2352 directed edges.
  const auto pts = testing::clustered_points(49, 2, 3, 1);
  const PointStore s49 = store_of(pts, 2);
  const auto e49 = build_cell_local_graph(params, s49, cells_of({49}))[0].pairs();
  ASSERT_EQ(e49.size(), 48u * 49u);
  EXPECT_TRUE(std::is_sorted(e49.begin(), e49.end()));
  EXPECT_EQ(e49[0], (Edge{0, 1}));
  // Point 0 owns the first 48 edges, at indices 0 to 47, so index 48 starts the edges of point 1.
  EXPECT_EQ(e49[48], (Edge{1, 0}));
  EXPECT_EQ(e49.back(), (Edge{48, 47}));
}

TEST(LocalGraph, VamanaCellsPassTheGraphValidators) {
  PalixBuildParams params;
  params.m_local = 6;
  params.beam_width = 12;
  for (const std::uint8_t metric : {kMetricL2, kMetricCosine}) {
    params.metric = metric;
    auto pts = testing::clustered_points(300, 5, 6, 7);
    if (metric == kMetricCosine) normalize_rows(pts, 5);
    const PointStore s = store_of(pts, 5);
    // The sizes add up to the 300 points of the store, with a single-point cell among the larger
    // ones.
    const auto cells = cells_of({120, 1, 50, 129});
    const auto edges = build_cell_local_graph(params, s, cells);
    for (const auto& cell : edges) {
      const auto pairs = cell.pairs();
      EXPECT_TRUE(std::is_sorted(pairs.begin(), pairs.end()));
      // Looking at adjacent pairs finds every duplicate only because the list is sorted, which the
      // line above checks.
      EXPECT_EQ(std::adjacent_find(pairs.begin(), pairs.end()), pairs.end());
    }
    const NeighborGraph g = graph_of(300, edges);
    EXPECT_TRUE(palix_validate_neighbor_lists(g, "graph").has_value());
    const auto medoids = cell_medoids(s, cells, metric);
    // Reachability from every medoid inside its cell, and no edge between cells.
    EXPECT_TRUE(palix_validate_local_graph(g, cells, medoids, true).has_value());
    // Inverts the cell lists into a map from point to cell, which the validator and the degree
    // checks below use.
    std::vector<std::uint32_t> point_cell(300);
    for (std::uint32_t c = 0; c < cells.size(); ++c) {
      for (const auto p : cells[c].points) point_cell[p] = c;
    }
    EXPECT_TRUE(palix_validate_local_only(g, point_cell).has_value());
    for (std::size_t i = 0; i < 300; ++i) {
      const auto row = g.row(i);
      // Two entries are allowed beyond m_local, one each for the chain's successor and
      // predecessor.
      EXPECT_LE(row.size(), params.m_local + 2) << i;
      // The chain: successor and predecessor inside the cell.
      const auto& pts_of_cell = cells[point_cell[i]].points;
      // Ids within a cell are consecutive, so i + 1 is the next member unless i is the last. Point
      // 120, alone in its cell, is both first and last and skips both checks.
      if (i != pts_of_cell.back()) {
        EXPECT_TRUE(std::binary_search(row.begin(), row.end(), i + 1));
      }
      if (i != pts_of_cell.front()) {
        EXPECT_TRUE(std::binary_search(row.begin(), row.end(), i - 1));
      }
    }
  }
}

TEST(LocalGraph, SameEdgesUnderAnyThreadCountAndStreamsPerCell) {
  PalixBuildParams params;
  params.m_local = 8;
  params.beam_width = 16;
  const auto pts = testing::clustered_points(600, 4, 5, 3);
  const PointStore s = store_of(pts, 4);
  const auto cells = cells_of({150, 150, 150, 150});
  std::vector<std::vector<LocalGraphEdges>> runs;
  for (const int threads : {1, 2, 8}) {
    tbb::task_arena arena(threads);
    arena.execute([&] { runs.push_back(build_cell_local_graph(params, s, cells)); });
  }
  // The first run used one thread and serves as the reference for the others.
  for (std::size_t r = 1; r < runs.size(); ++r) {
    for (std::size_t c = 0; c < cells.size(); ++c) EXPECT_EQ(runs[r][c].pairs(), runs[0][c].pairs());
  }
  // A cell's result depends only on the seed and its index.
  EXPECT_EQ(build_one_cell_local_graph(params, s, cells[2], 2).pairs(), runs[0][2].pairs());
  // The points are the same, but the index passed is 3 instead of 2, and the edges must come out
  // different.
  EXPECT_NE(build_one_cell_local_graph(params, s, cells[2], 3).pairs(), runs[0][2].pairs());
  // Flipping the lowest bit is certain to change the seed, whatever its default is.
  params.seed ^= 1;
  EXPECT_NE(build_one_cell_local_graph(params, s, cells[2], 2).pairs(), runs[0][2].pairs());
}

// One cell large enough that searches run far ahead of the commits, are made
// stale by them and resumed, under each metric and both pruning factors: the
// edges are those of the one-thread build.
TEST(LocalGraph, OneLargeCellSameEdgesUnderAnyThreadCount) {
  struct Case {
    std::uint8_t metric;
    float vamana_alpha;
  };
  const Case cases[] = {{kMetricL2, 1.0f}, {kMetricL2, 1.2f}, {kMetricCosine, 1.0f},
                        {kMetricInner, 1.0f}};
  const auto pts = testing::clustered_points(4000, 6, 12, 11);
  const PointStore s = store_of(pts, 6);
  const auto cells = cells_of({4000});
  for (const Case& c : cases) {
    // Fresh parameters for each case, so no setting carries over from the one before.
    PalixBuildParams params;
    params.m_local = 10;
    params.beam_width = 40;
    params.metric = c.metric;
    params.vamana_alpha = c.vamana_alpha;
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> runs;
    for (const int threads : {1, 3, 8}) {
      tbb::task_arena arena(threads);
      // There is just one cell, so element 0 holds all edges of the build. Its pairs are kept in
      // order, and the comparison covers that order too.
      arena.execute([&] { runs.push_back(build_cell_local_graph(params, s, cells)[0].pairs()); });
    }
    EXPECT_EQ(runs[1], runs[0]) << "metric " << int(c.metric) << ", 3 threads";
    EXPECT_EQ(runs[2], runs[0]) << "metric " << int(c.metric) << ", 8 threads";
  }
}

TEST(LocalGraph, RobustPruneKeepsUndominatedCandidates) {
  // One dimension: member 0 at 0; others at 1, -1, 2, 3, 0.5.
  const PointStore s = store_of({0, 1, -1, 2, 3, 0.5f}, 1);
  // Members are listed so that position and id coincide, which lets the candidates and expected
  // results below be read as either.
  const std::vector<std::uint32_t> members{0, 1, 2, 3, 4, 5};
  struct Case {
    const char* name;
    float alpha;
    std::vector<std::uint32_t> v;
    std::size_t r;
    std::vector<std::uint32_t> expected;
  };
  // Distances are squared. In the first case point 5 (at 0.5) is nearest, 0.25 from member 0.
  // Point 1 is 1 from member 0 but only 0.25 from point 5, so it is dropped; point 2 (at -1) is 1
  // from member 0 and 2.25 from point 5, so it stays.
  const Case cases[] = {
      // 0.5 first; 1 and 2 lie behind it; -1 lies on the other side.
      {"dominated points dropped", 1.0f, {1, 2, 3, 4, 5}, 5, {5, 2}},
      {"self and duplicates skipped", 1.0f, {0, 1, 1, 2}, 5, {1, 2}},
      {"bound r", 1.0f, {1, 2}, 1, {1}},
      // Point 4 (at 3) is 9 from p and 4 from point 1: dropped under alpha 1,
      // kept under alpha 2 since 9 < 4 x 2^2.
      {"alpha 1 drops", 1.0f, {1, 4}, 5, {1}},
      {"larger alpha keeps more", 2.0f, {1, 4}, 5, {1, 4}},
      {"empty candidates", 1.0f, {}, 3, {}},
  };
  for (const auto& c : cases) {
    // The result is compared in order, nearest first, and not as a set. The 0 is the member whose
    // neighbors are pruned.
    EXPECT_EQ(robust_prune(s, kMetricL2, members, c.alpha, 0, c.v, c.r), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace orvanta::ann
