// Per-cell local graphs (layer ann): a Vamana-style graph inside every
// partition cell, closed by a bidirectional chain through the members in id
// order so that each cell is connected from any of its points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ann/build_stop.h"

namespace orvanta::ann {

struct PalixBuildParams;
struct PointStore;
struct PartitionCell;

// The directed edges of one cell in global point ids, as one row per member
// with edges: row i holds the targets of sources[i], ascending and each once;
// sources ascend. Read in row order, these are the (from, to) pairs sorted by
// from, then to.
struct LocalGraphEdges {
  std::vector<std::uint32_t> sources;
  std::vector<std::uint32_t> offsets;  // sources.size() + 1 entries, or none
  std::vector<std::uint32_t> targets;

  std::span<const std::uint32_t> row(std::size_t i) const {
    return std::span(targets).subspan(offsets[i], offsets[i + 1] - offsets[i]);
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs() const {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    out.reserve(targets.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
      for (const std::uint32_t t : row(i)) out.emplace_back(sources[i], t);
    }
    return out;
  }
};

// The edges of one cell; `cell_index` selects the cell's random stream.
// Once `stop` is set the construction ends early with edges that are of no
// use: the caller, which set it, drops them.
LocalGraphEdges build_one_cell_local_graph(const PalixBuildParams& params, const PointStore& store,
                                           const PartitionCell& cell, std::size_t cell_index,
                                           const BuildStop* stop = nullptr);

// Every cell on the shared pool, results in cell order. Cannot fail; once
// `stop` is set, what it returns is of no use.
std::vector<LocalGraphEdges> build_cell_local_graph(const PalixBuildParams& params,
                                                    const PointStore& store,
                                                    std::span<const PartitionCell> cells,
                                                    const BuildStop* stop = nullptr);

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
