// Per-cell local graphs (layer ann): a Vamana-style graph inside every
// partition cell, closed by a bidirectional chain through the members in id
// order so that each cell is connected from any of its points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace orvanta::ann {

struct PalixBuildParams;
struct PointStore;
struct PartitionCell;

// Directed (from, to) pairs in global point ids, each pair once.
struct LocalGraphEdges {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
};

// The edges of one cell; `cell_index` selects the cell's random stream.
LocalGraphEdges build_one_cell_local_graph(const PalixBuildParams& params, const PointStore& store,
                                           const PartitionCell& cell, std::size_t cell_index);

// Every cell on the shared pool, results in cell order. Cannot fail.
std::vector<LocalGraphEdges> build_cell_local_graph(const PalixBuildParams& params,
                                                    const PointStore& store,
                                                    std::span<const PartitionCell> cells);

// distance_key of the metric distance between points a and b.
std::uint32_t point_distance_key(const PointStore& store, std::uint8_t metric, std::uint32_t a,
                                 std::uint32_t b);

// New out-list of local member p chosen from the candidates `v` (local
// indexes), at most r entries, ascending by distance to p.
std::vector<std::uint32_t> robust_prune(const PointStore& store, std::uint8_t metric,
                                        std::span<const std::uint32_t> members, float alpha,
                                        std::uint32_t p, std::span<const std::uint32_t> v,
                                        std::size_t r);

}  // namespace orvanta::ann
