// Cell and global medoids (layer ann): the entry points of graph searches.
// Ids are renumbered point ids; cells are never empty and ids are below n (a
// violation is an internal fault).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/wiping_vector.h"

namespace orvanta::ann {

struct PointStore;
struct PartitionCell;

// The first (smallest) id of every cell.
std::vector<std::uint32_t> scan_only_medoids(std::span<const PartitionCell> cells);

// Per cell, the point nearest the cell's centroid under the metric; ties go to
// the smaller id.
std::vector<std::uint32_t> cell_medoids(const PointStore& store,
                                        std::span<const PartitionCell> cells,
                                        std::uint8_t metric);

// Mean of the points: f64 sums in list order, times one reciprocal of the count.
WipingVector<float> cell_centroid(const PointStore& store, std::span<const std::uint32_t> ids);

// The point nearest the centroid of all points; 0 for a single point.
std::uint32_t compute_global_medoid(const PointStore& store, std::uint8_t metric);

}  // namespace orvanta::ann
