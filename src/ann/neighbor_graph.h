// NeighborGraph: the directed proximity graph of a palix index in CSR form
// (layer ann), and the checks every graph assembled from storage passes.
//
// The list of node i is neighbors[offsets[i] .. offsets[i+1]]. Valid graphs:
// n < 2^32; offsets start at 0, never decrease and end at the neighbour count
// (< 2^32); every entry is below n; every list strictly ascending without its
// own node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ann/palix_error.h"
#include "common/result.h"

namespace orvanta::ann {

struct PartitionCell;

struct NeighborGraph {
  std::vector<std::uint32_t> offsets;    // n + 1 entries
  std::vector<std::uint32_t> neighbors;  // all lists, node order
  std::size_t len = 0;                   // n

  std::span<const std::uint32_t> row(std::size_t i) const noexcept {
    return {neighbors.data() + offsets[i], neighbors.data() + offsets[i + 1]};
  }
};

// Structural validation; takes both arrays over.
Result<NeighborGraph, PalixError> palix_validate_graph(std::vector<std::uint32_t> offsets,
                                                       std::vector<std::uint32_t> neighbors,
                                                       std::size_t n);

// No self-edges, strictly increasing lists; `label` starts the messages.
Result<void, PalixError> palix_validate_neighbor_lists(const NeighborGraph& graph,
                                                       std::string_view label);

// Cells are contiguous id ranges; with check_reachability, every point of a cell
// is reachable from the cell's medoid along edges inside the cell.
Result<void, PalixError> palix_validate_local_graph(const NeighborGraph& graph,
                                                    std::span<const PartitionCell> cells,
                                                    std::span<const std::uint32_t> medoids,
                                                    bool check_reachability);

// No edge joins two cells.
Result<void, PalixError> palix_validate_local_only(const NeighborGraph& graph,
                                                   std::span<const std::uint32_t> point_cell);

}  // namespace orvanta::ann
