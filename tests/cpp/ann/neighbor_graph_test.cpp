/*
 * Pins how neighbor graphs are checked, down to the exact error text and which error wins when
 * several apply. Raw offset and neighbor arrays first pass palix_validate_graph. The graph it
 * yields is then handed to the validators for neighbor lists, for per-cell ranges with
 * reachability, and for edges that leave a cell. Tables run one call per row and compare its
 * result, flattened to one string, with the expected text.
 */
#include "ann/neighbor_graph.h"

#include <gtest/gtest.h>

#include <string>

#include "ann/partition.h"
#include "ann_test_support.h"

namespace orvanta::ann {
namespace {

using U32s = std::vector<std::uint32_t>;
using Cells = std::vector<PartitionCell>;

std::string structural(U32s offsets, U32s neighbors, std::size_t n) {
  const auto r = palix_validate_graph(std::move(offsets), std::move(neighbors), n);
  return r ? "ok" : r.error().debug();
}

NeighborGraph graph(U32s offsets, U32s neighbors) {
  // Offsets hold one entry per node plus a final end, so {0, 2, 2} means two nodes. The count is
  // taken in its own statement because the call below moves offsets away. An empty offsets list
  // would wrap the subtraction around.
  const std::size_t n = offsets.size() - 1;
  return palix_validate_graph(std::move(offsets), std::move(neighbors), n).value();
}

using testing::outcome;

TEST(NeighborGraph, StructuralChecksInOrder) {
  struct Case {
    const char* name;
    U32s offsets, neighbors;
    std::size_t n;
    const char* expected;
  };
  // Several rows break more than one rule, and the expected text shows which check runs first.
  // "node count" also has too few offsets, yet the overflow is reported. "decreasing" ends at 1
  // with two neighbors stored, yet the monotone check speaks before the final-offset check. In
  // "out of range", node 0 lists {1, 0}, unsorted and with a self-edge, but this stage complains
  // about neighbor 5 alone.
  const Case cases[] = {
      {"empty graph", {0}, {}, 0, "ok"},
      {"valid", {0, 1, 1, 3}, {2, 0, 1}, 3, "ok"},
      {"node count", {0}, {}, 4294967296ULL,
       "Overflow(\"graph node count exceeds the u32 identifier space\")"},
      {"offset count", {0, 0}, {}, 0, "InvalidFormat(\"graph has 2 offsets; expected 1\")"},
      {"start", {1, 1}, {0}, 1, "InvalidFormat(\"graph offsets must start at zero\")"},
      {"decreasing", {0, 2, 1}, {1, 0}, 2,
       "InvalidFormat(\"graph offsets at node 1 are not monotone and within neighbor storage\")"},
      {"beyond storage", {0, 1, 3}, {1, 0}, 2,
       "InvalidFormat(\"graph offsets at node 1 are not monotone and within neighbor storage\")"},
      {"n 0 with neighbours", {0}, {0}, 0,
       "InvalidFormat(\"graph final offset must equal neighbor count 1\")"},
      {"final offset", {0, 1, 1}, {1, 0}, 2,
       "InvalidFormat(\"graph final offset must equal neighbor count 2\")"},
      {"out of range", {0, 2, 3}, {1, 0, 5}, 2,
       "InvalidFormat(\"graph contains out-of-range neighbor 5 for 2 nodes\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(structural(c.offsets, c.neighbors, c.n), c.expected) << c.name;
  }
}

TEST(NeighborGraph, ListChecksSelfEdgeBeforeOrderPerNode) {
  struct Case {
    const char* name;
    U32s offsets, neighbors;
    const char* expected;
  };
  // In "self edge wins" node 1 lists {1, 1}, both a self-edge and a repeat. In "first node wins"
  // node 0 lists {2, 1}, out of order, and node 1 lists itself; node 0 is reported, so a node gets
  // both checks before the next one is looked at.
  const Case cases[] = {
      {"valid", {0, 2, 3, 3}, {1, 2, 0}, "ok"},
      {"repeat", {0, 2, 2}, {1, 1}, "InvalidFormat(\"graph neighbors for point 0 must be strictly increasing\")"},
      {"self edge", {0, 2, 2, 2}, {0, 2}, "InvalidFormat(\"graph contains a self-edge at point 0\")"},
      {"self edge wins", {0, 0, 2, 2}, {1, 1}, "InvalidFormat(\"graph contains a self-edge at point 1\")"},
      {"first node wins", {0, 2, 3, 3}, {2, 1, 1}, "InvalidFormat(\"graph neighbors for point 0 must be strictly increasing\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(palix_validate_neighbor_lists(graph(c.offsets, c.neighbors), "graph")),
              c.expected)
        << c.name;
  }
}

TEST(NeighborGraph, LocalGraphContiguityAndReachability) {
  // Cells [0..2] and [3..4]; 0 -> 1 -> 2, 3 <-> 4, plus an edge 2 -> 3.
  const NeighborGraph g = graph({0, 1, 2, 3, 4, 5}, {1, 2, 3, 4, 3});
  // Each cell is its attribute tuple followed by its point IDs. The medoid lists below give one
  // starting point per cell, in cell order.
  const Cells cells{{{0}, {0, 1, 2}}, {{1}, {3, 4}}};
  struct Case {
    const char* name;
    Cells cells;
    U32s medoids;
    bool reach;
    const char* expected;
  };
  // Reachability counts points of the cell found from its medoid. From 2 the single edge goes to
  // 3, outside cell 0, so 1 of 3 is reached; from 1 the walk finds 2 as well. In "all cells before
  // reachability" medoid 2 would fail cell 0, but the gap in cell 1 is reported.
  const Case cases[] = {
      {"reached", cells, {0, 4}, true, "ok"},
      {"medoid without edges inside", cells, {2, 3}, true,
       "InvalidFormat(\"local graph reaches 1 of 3 points in partition cell 0\")"},
      {"middle medoid", cells, {1, 3}, true,
       "InvalidFormat(\"local graph reaches 2 of 3 points in partition cell 0\")"},
      {"no reachability asked", cells, {2, 3}, false, "ok"},
      {"gap without reachability", {{{0}, {5, 6, 8}}}, {5}, false,
       "InvalidFormat(\"partition cell 0 point IDs must form one contiguous range for local graph "
       "slicing\")"},
      {"all cells before reachability", {{{0}, {0, 1, 2}}, {{1}, {3, 5}}}, {2, 3}, true,
       "InvalidFormat(\"partition cell 1 point IDs must form one contiguous range for local graph "
       "slicing\")"},
      {"one-point cell", {{{0}, {0, 1, 2}}, {{1}, {3}}, {{2}, {4}}}, {0, 3, 4}, true, "ok"},
      {"empty cell", {{{0}, {0, 1, 2}}, {{1}, {}}}, {0, 0}, true,
       "InvalidFormat(\"partition cell 1 is empty during local graph validation\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(palix_validate_local_graph(g, c.cells, c.medoids, c.reach)), c.expected)
        << c.name;
  }
}

TEST(NeighborGraph, LocalOnlyRefusesEdgesBetweenCells) {
  // Eight nodes with three edges: 0->1, 3->7 and 4->4. The self-edge passes here because both ends
  // share a cell.
  const NeighborGraph g = graph({0, 1, 1, 1, 2, 3, 3, 3, 3}, {1, 7, 4});
  EXPECT_EQ(outcome(palix_validate_local_only(g, U32s{0, 0, 0, 1, 1, 1, 1, 1})),
            "ok");
  // The second argument gives the cell of each point. Moving point 3 from cell 1 to cell 0 is
  // enough to make 3->7 cross.
  EXPECT_EQ(outcome(palix_validate_local_only(g, U32s{0, 0, 0, 0, 1, 1, 1, 1})),
            "InvalidFormat(\"local-only graph edge 3->7 crosses partition cells\")");
}

}  // namespace
}  // namespace orvanta::ann
