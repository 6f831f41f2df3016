// PalixIndex: a finished palix index (layer ann) and palix_build, the one
// operation that creates one. Points are renumbered so that every partition
// cell is a contiguous id range; original_ids maps back to input positions.
#pragma once

#include <cstdint>
#include <vector>

#include "ann/binary_codes.h"
#include "ann/build_params.h"
#include "ann/build_stop.h"
#include "ann/neighbor_graph.h"
#include "ann/palix_error.h"
#include "ann/partition.h"
#include "ann/point_store.h"
#include "ann/sq8.h"
#include "common/result.h"
#include "common/wiping_vector.h"

namespace orvanta::ann {

struct PalixIndex {
  PointStore store;
  Partition partition;
  NeighborGraph graph;
  std::vector<std::uint32_t> medoids;       // one per cell
  std::vector<std::uint32_t> point_cell;    // cell of every point
  std::vector<std::uint32_t> original_ids;  // input position of every point
  Sq8Codes sq8;
  BinaryCodes binary;
  WipingVector<double> norms;  // cosine only, one per point
  PalixBuildParams params;
  std::uint32_t global_medoid = 0;
};

// Whether a build of n points with these parameters has no graph.
bool palix_scan_only(const PalixBuildParams& params, std::size_t n) noexcept;

// Takes the store over (released, vectors wiped, on every path). Once `stop`
// is set the build ends with the Cancelled error.
Result<PalixIndex, PalixError> palix_build(PointStore input, const PalixBuildParams& params,
                                           const BuildStop* stop = nullptr);

}  // namespace orvanta::ann
