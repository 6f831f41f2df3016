/*
 * Checks how edge rows become a compact graph of offsets and neighbors. GraphBuilder collects the
 * rows in append order, duplicates included; snapshot() and into_csr() sort them, drop repeats and
 * reject neighbors out of range. The last test compares local_graphs_csr(), which skips the
 * builder, with the route through add_local_edges() and into_csr().
 */
#include "ann/graph_builder.h"

#include <gtest/gtest.h>

#include "ann/build_params.h"
#include "ann/local_graph.h"
#include "ann/partition.h"
#include "ann/point_store.h"
#include "ann_test_points.h"
#include "ann_test_support.h"

namespace orvanta::ann {
namespace {

using U32s = std::vector<std::uint32_t>;

TEST(GraphBuilder, ConversionSortsDeduplicatesAndChecksRange) {
  struct Case {
    const char* name;
    std::vector<U32s> rows;
    U32s offsets;       // on success
    U32s neighbors;
    const char* error;  // nullptr on success
  };
  const Case cases[] = {
      {"no rows", {}, {0}, {}, nullptr},
      {"scan-only rows", {{}, {}, {}}, {0, 0, 0, 0}, {}, nullptr},
      {"sorted and unique", {{}, {}, {}, {}, {}, {}, {5, 3, 5, 3, 4}}, {0, 0, 0, 0, 0, 0, 0, 3},
       {3, 4, 5}, nullptr},
      {"two rows", {{1, 1}, {0}}, {0, 1, 2}, {1, 0}, nullptr},
      {"neighbor equal to n", {{1}, {2, 9, 3}, {}}, {}, {},
       "graph node 1 has out-of-range neighbor 3 for 3 nodes"},
  };
  for (const auto& c : cases) {
    GraphBuilder b = GraphBuilder::from_rows(c.rows);
    // The snapshot has to be taken first, since into_csr receives the builder by move. Both
    // results must meet the same expectations.
    const auto snap = b.snapshot();
    const auto csr = GraphBuilder::into_csr(std::move(b));
    for (const auto* r : {&snap, &csr}) {
      if (c.error == nullptr) {
        ASSERT_TRUE(r->has_value()) << c.name;
        EXPECT_EQ((*r)->offsets, c.offsets) << c.name;
        EXPECT_EQ((*r)->neighbors, c.neighbors) << c.name;
        EXPECT_EQ((*r)->len, c.rows.size()) << c.name;
      } else {
        // Row 1 holds 2, 9 and 3 in a graph of three nodes. The error names 3, the smallest bad
        // neighbor, although 9 was appended earlier.
        ASSERT_FALSE(r->has_value()) << c.name;
        EXPECT_EQ(r->error(), PalixError::invalid_input(c.error)) << c.name;
      }
    }
  }
}

TEST(GraphBuilder, AddEdgeChecksFromBeforeTo) {
  GraphBuilder b = GraphBuilder::create(3).value();
  // Both ends are out of range here, and the message names the source node.
  EXPECT_EQ(b.add_edge(3, 7).error().message, "graph node 3 is outside the builder's 3-node range");
  EXPECT_EQ(b.add_edge(0, 4).error().message, "graph node 4 is outside the builder's 3-node range");
  ASSERT_TRUE(b.add_edge(0, 2).has_value());
  ASSERT_TRUE(b.add_edge(0, 1).has_value());
  ASSERT_TRUE(b.add_edge(0, 2).has_value());
  // The snapshot leaves the rows as they were appended.
  EXPECT_EQ(b.snapshot()->neighbors, (U32s{1, 2}));
  EXPECT_EQ(b.row(0), (U32s{2, 1, 2}));
  EXPECT_EQ(GraphBuilder::create(std::size_t{1} << 32).error(),
            PalixError::overflow("graph node count exceeds the u32 identifier space"));
}

// Cells of the given sizes over consecutive ids, as the build lays them out.
std::vector<PartitionCell> consecutive_cells(std::initializer_list<std::size_t> sizes) {
  std::vector<PartitionCell> cells;
  // Ids run on from one cell to the next: sizes 1, 120 and 2 give point 0, points 1 to 120, and
  // points 121 and 122.
  std::uint32_t next = 0;
  for (const std::size_t size : sizes) {
    // The key is read before the cell is appended, so it equals the cell's own index.
    PartitionCell c{{static_cast<std::uint32_t>(cells.size())}, {}};
    for (std::size_t i = 0; i < size; ++i) c.points.push_back(next++);
    cells.push_back(std::move(c));
  }
  return cells;
}

// The builds without cross-cell edges lay the local edges straight into the
// graph: the same offsets and lists as a builder holding them gives.
TEST(GraphBuilder, LocalEdgesStraightIntoTheGraphMatchTheBuilder) {
  struct Case {
    const char* name;
    std::initializer_list<std::size_t> sizes;
    std::size_t m_local;
  };
  const Case cases[] = {
      {"one cell", {300}, 12},
      {"one cell, complete graph", {9}, 12},
      {"cells of one and two points among larger ones", {1, 120, 2, 1, 90, 1}, 8},
      {"no edges at all", {1, 1, 1}, 8},
  };
  PalixBuildParams params;
  for (const Case& c : cases) {
    params.m_local = c.m_local;
    const std::vector<PartitionCell> cells = consecutive_cells(c.sizes);
    std::size_t n = 0;
    // The store must hold exactly as many points as the cells list, because the ids in the cells
    // index its rows.
    for (const std::size_t size : c.sizes) n += size;
    const PointStore store = testing::store_of(testing::clustered_points(n, 4, 5, 3), 4);
    GraphBuilder builder = GraphBuilder::create(n).value();
    // The local graph is built afresh for each route. The comparison therefore also rests on equal
    // inputs giving equal edges.
    ASSERT_TRUE(add_local_edges(build_cell_local_graph(params, store, cells), builder).has_value());
    const NeighborGraph expected = GraphBuilder::into_csr(std::move(builder)).value();
    const auto direct = local_graphs_csr(build_cell_local_graph(params, store, cells), n);
    ASSERT_TRUE(direct.has_value()) << c.name;
    EXPECT_EQ(direct->offsets, expected.offsets) << c.name;
    EXPECT_EQ(direct->neighbors, expected.neighbors) << c.name;
    EXPECT_EQ(direct->len, n) << c.name;
  }
  // Without cells there are no edges, but two nodes still need three offsets, all zero.
  EXPECT_EQ(local_graphs_csr({}, 2).value().offsets, (U32s{0, 0, 0}));
}

}  // namespace
}  // namespace orvanta::ann
