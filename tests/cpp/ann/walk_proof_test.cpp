#include "ann/walk_proof.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ann/neighbor_graph.h"
#include "ann/search_heaps.h"
#include "ann_test_points.h"

namespace orvanta::ann::detail {
namespace {

// The walk of one cell as the search defines it, on the binary heaps: the
// list it hands on, before the beam cut.
std::vector<PackedKeyId> model_walk(const NeighborGraph& graph, std::uint32_t first,
                                    const std::vector<std::uint32_t>& keys, std::uint32_t medoid,
                                    std::size_t lc) {
  const std::uint32_t last = first + static_cast<std::uint32_t>(keys.size() - 1);
  std::vector<bool> visited(keys.size(), false);
  KeyHeap results(lc);
  CandidateQueue queue;
  visited[medoid - first] = true;
  queue.push(keys[medoid - first], medoid);
  results.offer(keys[medoid - first], medoid);
  while (!queue.empty()) {
    const PackedKeyId top = queue.pop();
    if (results.size() >= lc && packed_key(top) > results.largest_key()) break;
    for (const std::uint32_t v : graph.row(packed_id(top))) {
      if (v < first || v > last || visited[v - first]) continue;
      visited[v - first] = true;
      if (results.offer(keys[v - first], v)) queue.push(keys[v - first], v);
    }
  }
  return {results.storage().begin(), results.storage().end()};
}

// A directed graph over `total` nodes whose lists are ascending, without
// self-edges, `degree` entries at most, some of them outside the cell.
NeighborGraph random_graph(std::size_t total, std::size_t degree, testing::Lcg& rng) {
  NeighborGraph g;
  g.len = total;
  g.offsets.push_back(0);
  for (std::size_t u = 0; u < total; ++u) {
    std::vector<std::uint32_t> row;
    for (std::size_t e = 0; e < degree; ++e) {
      const auto v = static_cast<std::uint32_t>(rng.next() % total);
      if (v != u) row.push_back(v);
    }
    std::sort(row.begin(), row.end());
    row.erase(std::unique(row.begin(), row.end()), row.end());
    g.neighbors.insert(g.neighbors.end(), row.begin(), row.end());
    g.offsets.push_back(static_cast<std::uint32_t>(g.neighbors.size()));
  }
  return g;
}

// Random cells, graphs and keys (few distinct keys force ties, sparse
// graphs leave points unreached): whenever the proof answers, its pairs are
// the beam smallest of the walk's list, which holds no tie at that edge.
// Both outcomes must occur often, or the table tests nothing.
TEST(WalkProof, AnswersOnlyWithTheWalksBeamSmallest) {
  testing::Lcg rng(21);
  std::size_t proved = 0, declined = 0;
  ProofBuffers buffers;
  for (int round = 0; round < 3000; ++round) {
    const std::size_t size = 20 + rng.next() % 300;
    const std::uint32_t first = static_cast<std::uint32_t>(rng.next() % 40);
    const std::size_t total = first + size + rng.next() % 40;
    const std::size_t degree = 1 + rng.next() % (round % 2 == 0 ? 12 : 40);
    const NeighborGraph graph = random_graph(total, degree, rng);
    const std::uint32_t key_range = round % 3 == 0 ? 8 + rng.next() % 40 : 1000000;
    std::vector<std::uint32_t> keys(size);
    for (auto& k : keys) k = static_cast<std::uint32_t>(rng.next() % key_range);
    const std::uint32_t medoid = first + static_cast<std::uint32_t>(rng.next() % size);
    const std::size_t beam = 1 + rng.next() % size;
    const std::size_t lc = std::min(size, beam * (1 + rng.next() % 4));
    SCOPED_TRACE(::testing::Message() << "round " << round << " size " << size << " beam " << beam
                                      << " lc " << lc << " degree " << degree);
    std::vector<PackedKeyId> got = {7};  // kept in front of the answer
    // The rows filtered sixteen entries at a time (where the processor can)
    // and one by one give the same answer.
    std::vector<PackedKeyId> plain = got;
    std::optional<std::uint32_t> edge;
    buffers.wide = false;
    const bool plain_proved =
        proven_cell_nearest(graph, first, keys, medoid, beam, lc, buffers, plain, edge);
    buffers.wide = true;
    const bool wide_proved =
        proven_cell_nearest(graph, first, keys, medoid, beam, lc, buffers, got, edge);
    ASSERT_EQ(wide_proved, plain_proved);
    ASSERT_EQ(got, plain);
    // An edge is T's largest key: exactly beam keys lie at or below it.
    if (edge) {
      EXPECT_EQ(
          std::count_if(keys.begin(), keys.end(), [&](std::uint32_t k) { return k <= *edge; }),
          static_cast<std::ptrdiff_t>(beam));
    }
    if (!wide_proved) {
      ++declined;
      EXPECT_EQ(got, std::vector<PackedKeyId>{7});
      continue;
    }
    ++proved;
    ASSERT_EQ(got.size(), beam + 1);
    ASSERT_EQ(got.front(), 7u);
    got.erase(got.begin());
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](PackedKeyId a, PackedKeyId b) {
      return packed_id(a) < packed_id(b);
    }));
    std::vector<PackedKeyId> walk = model_walk(graph, first, keys, medoid, lc);
    ASSERT_GE(walk.size(), beam);
    std::sort(walk.begin(), walk.end());
    if (walk.size() > beam) {
      ASSERT_LT(packed_key(walk[beam - 1]), packed_key(walk[beam]));
    }
    walk.resize(beam);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, walk);
  }
  EXPECT_GT(proved, 300u);
  EXPECT_GT(declined, 300u);
}

// The cases it must decline even on a graph where every point is reached.
TEST(WalkProof, DeclinesTiesAtTheEdgeAndCellsNoLargerThanTheBeam) {
  // A ring over the cell 10 .. 19 (each point linked to both neighbours).
  NeighborGraph g;
  g.len = 20;
  g.offsets.assign(11, 0);
  for (std::uint32_t u = 10; u < 20; ++u) {
    std::vector<std::uint32_t> row = {u == 10 ? 19u : u - 1, u == 19 ? 10u : u + 1};
    std::sort(row.begin(), row.end());
    g.neighbors.insert(g.neighbors.end(), row.begin(), row.end());
    g.offsets.push_back(static_cast<std::uint32_t>(g.neighbors.size()));
  }
  ProofBuffers buffers;
  std::vector<PackedKeyId> out;
  std::optional<std::uint32_t> edge;
  // Keys along the ring from the medoid 12: 7, then 1 3 0 4 2 going up,
  // 8 9 going down. T (beam 3) is 13, 15 and 17, linked through 14 and 16,
  // which a list of 6 surely expands (their keys lie below its sixth
  // smallest) and a list of 3 may not.
  const std::vector<std::uint32_t> ring = {9, 8, 7, 1, 3, 0, 4, 2, 5, 6};
  EXPECT_TRUE(proven_cell_nearest(g, 10, ring, 12, 3, 6, buffers, out, edge));
  EXPECT_EQ(edge, 2u);
  EXPECT_EQ(out,
            (std::vector<PackedKeyId>{pack_key_id(1, 13), pack_key_id(0, 15), pack_key_id(2, 17)}));
  out.clear();
  EXPECT_FALSE(proven_cell_nearest(g, 10, ring, 12, 3, 3, buffers, out, edge));
  EXPECT_EQ(edge, 2u);  // unproved, yet T is known
  std::vector<std::uint32_t> tied = ring;
  tied[7] = 3;  // the third and fourth smallest keys are equal
  EXPECT_FALSE(proven_cell_nearest(g, 10, tied, 12, 3, 6, buffers, out, edge));
  EXPECT_FALSE(edge);
  EXPECT_FALSE(proven_cell_nearest(g, 10, ring, 12, 10, 10, buffers, out, edge));
  EXPECT_FALSE(edge);

  // T is the point 15 (key 0), reached only through 13, whose key 4 equals
  // the third smallest: a list of 3 filled by 12, 10 and 11 (key 4 each)
  // refuses it, so 15 is never scored.
  NeighborGraph tied_list;
  tied_list.len = 20;
  tied_list.offsets.assign(11, 0);
  const std::vector<std::vector<std::uint32_t>> rows = {{11}, {10}, {10, 11, 13}, {15}, {},
                                                        {},   {},   {},           {},   {}};
  for (const auto& row : rows) {
    tied_list.neighbors.insert(tied_list.neighbors.end(), row.begin(), row.end());
    tied_list.offsets.push_back(static_cast<std::uint32_t>(tied_list.neighbors.size()));
  }
  const std::vector<std::uint32_t> keys = {4, 4, 4, 4, 9, 0, 9, 9, 9, 9};
  EXPECT_FALSE(proven_cell_nearest(tied_list, 10, keys, 12, 1, 3, buffers, out, edge));
  EXPECT_EQ(edge, 0u);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace orvanta::ann::detail
