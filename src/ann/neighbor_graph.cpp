/*
 * Checks a CSR graph in stages that build on each other. palix_validate_graph comes first, because
 * the other checks slice rows through the offsets and index by neighbour id without bounds tests.
 * palix_validate_neighbor_lists then establishes the ascending order that the binary searches of
 * the reachability walk depend on. Faults in the graph or the cells come back as errors naming the
 * node or cell where there is one, while unusable medoids or a point_cell of the wrong length
 * count as internal faults.
 */
#include "ann/neighbor_graph.h"

#include <fmt/core.h>

#include <algorithm>

#include "ann/partition.h"
#include "common/internal_error.h"

namespace orvanta::ann {

namespace {

constexpr std::uint64_t kU32Limit = 4294967296ULL;

PalixError format_error(std::string text) { return PalixError::invalid_format(std::move(text)); }

}  // namespace

Result<NeighborGraph, PalixError> palix_validate_graph(std::vector<std::uint32_t> offsets,
                                                       std::vector<std::uint32_t> neighbors,
                                                       std::size_t n) {
  // The largest n let through is 4294967295, so the highest node id is 4294967294 and casts of ids
  // to u32 lose nothing. It also keeps n + 1 below from wrapping.
  if (n >= kU32Limit) {
    return std::unexpected(PalixError::overflow("graph node count exceeds the u32 identifier space"));
  }
  // Must precede the reads of offsets[0] and offsets[n]. An empty graph still needs one offset,
  // the zero.
  if (offsets.size() != n + 1) {
    return std::unexpected(format_error(
        fmt::format("graph has {} offsets; expected {}", offsets.size(), n + 1)));
  }
  const std::size_t count = neighbors.size();
  if (count >= kU32Limit) {
    return std::unexpected(PalixError::overflow("graph edge count exceeds the u32 CSR offset space"));
  }
  if (offsets[0] != 0) return std::unexpected(format_error("graph offsets must start at zero"));
  for (std::size_t i = 0; i < n; ++i) {
    // With 3 neighbours, offsets 0, 3, 2 fail at node 1 because 2 < 3. Passing this for each node
    // keeps row() inside the neighbour array.
    if (offsets[i + 1] < offsets[i] || offsets[i + 1] > count) {
      return std::unexpected(format_error(fmt::format(
          "graph offsets at node {} are not monotone and within neighbor storage", i)));
    }
  }
  // Offsets 0, 1, 2 with 3 neighbours pass the loop but leave the last entry in no node's list.
  if (offsets[n] != count) {
    return std::unexpected(
        format_error(fmt::format("graph final offset must equal neighbor count {}", count)));
  }
  for (std::uint32_t v : neighbors) {
    if (v >= n) {
      return std::unexpected(format_error(
          fmt::format("graph contains out-of-range neighbor {} for {} nodes", v, n)));
    }
  }
  return NeighborGraph{std::move(offsets), std::move(neighbors), n};
}

Result<void, PalixError> palix_validate_neighbor_lists(const NeighborGraph& graph,
                                                       std::string_view label) {
  for (std::size_t i = 0; i < graph.len; ++i) {
    const auto row = graph.row(i);
    // The search is exact only on a sorted row; an unsorted row whose self-edge it misses is still
    // rejected by the order check below.
    if (!row.empty() && std::binary_search(row.begin(), row.end(), static_cast<std::uint32_t>(i))) {
      return std::unexpected(
          format_error(fmt::format("{} contains a self-edge at point {}", label, i)));
    }
    for (std::size_t k = 1; k < row.size(); ++k) {
      // Equality fails too, so duplicates are refused along with descending entries.
      if (row[k - 1] >= row[k]) {
        return std::unexpected(format_error(
            fmt::format("{} neighbors for point {} must be strictly increasing", label, i)));
      }
    }
  }
  return {};
}

Result<void, PalixError> palix_validate_local_graph(const NeighborGraph& graph,
                                                    std::span<const PartitionCell> cells,
                                                    std::span<const std::uint32_t> medoids,
                                                    bool check_reachability) {
  for (std::size_t c = 0; c < cells.size(); ++c) {
    const auto& ids = cells[c].points;
    for (std::size_t k = 1; k < ids.size(); ++k) {
      // The first test stops ids[k - 1] + 1 from wrapping to 0, which would accept 4294967295
      // followed by 0 as contiguous.
      if (ids[k - 1] == 0xFFFFFFFFu || ids[k] != ids[k - 1] + 1) {
        return std::unexpected(format_error(fmt::format(
            "partition cell {} point IDs must form one contiguous range for local graph slicing",
            c)));
      }
    }
  }
  if (!check_reachability) return {};
  if (medoids.size() < cells.size()) unreachable("local graph check without a medoid per cell");

  // Shared by all cells without clearing: edges are followed only within a cell's own id range, so
  // cells with disjoint ranges do not disturb each other's marks.
  std::vector<std::uint8_t> reached(graph.len, 0);
  std::vector<std::uint32_t> stack;
  for (std::size_t c = 0; c < cells.size(); ++c) {
    const auto& ids = cells[c].points;
    if (ids.empty()) {
      return std::unexpected(
          format_error(fmt::format("partition cell {} is empty during local graph validation", c)));
    }
    const std::uint32_t first = ids.front();
    const std::uint32_t last = ids.back();
    const std::uint32_t m = medoids[c];
    if (m >= graph.len) unreachable("local graph medoid out of range");
    reached[m] = 1;
    std::size_t count = 1;
    stack.assign(1, m);
    while (!stack.empty()) {
      const std::uint32_t u = stack.back();
      stack.pop_back();
      const auto row = graph.row(u);
      // Since the row ascends and the cell is one id range, its neighbours inside the cell form
      // one slice. For row 2, 5, 7, 9 and cell 5..8 the walk takes 5 and 7.
      auto lo = std::lower_bound(row.begin(), row.end(), first);
      auto hi = std::upper_bound(lo, row.end(), last);
      for (auto it = lo; it < hi; ++it) {
        if (reached[*it] == 0) {
          // Marked when pushed, not when popped, so a point reached over several edges is stacked
          // and counted once.
          reached[*it] = 1;
          ++count;
          stack.push_back(*it);
        }
      }
    }
    if (count != ids.size()) {
      return std::unexpected(format_error(fmt::format(
          "local graph reaches {} of {} points in partition cell {}", count, ids.size(), c)));
    }
  }
  return {};
}

Result<void, PalixError> palix_validate_local_only(const NeighborGraph& graph,
                                                   std::span<const std::uint32_t> point_cell) {
  // Lets point_cell be indexed by node id; neighbour ids are below graph.len once
  // palix_validate_graph has passed.
  if (point_cell.size() != graph.len) unreachable("point_cell does not cover the graph");
  for (std::size_t i = 0; i < graph.len; ++i) {
    for (std::uint32_t j : graph.row(i)) {
      if (point_cell[j] != point_cell[i]) {
        return std::unexpected(format_error(
            fmt::format("local-only graph edge {}->{} crosses partition cells", i, j)));
      }
    }
  }
  return {};
}

}  // namespace orvanta::ann
