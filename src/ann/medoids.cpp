/*
 * Picks one representative point for each partition cell and one for the whole store. The full
 * route averages the vectors into a centroid, then scans the same points for the one whose
 * distance key to it is smallest. Cells and the whole store share both steps through a callable
 * that maps a position to a point id. The scan-only route reads no vectors at all. A broken
 * precondition ends in unreachable, not in an error the caller could handle.
 */
#include "ann/medoids.h"

#include "ann/build_params.h"
#include "ann/distance.h"
#include "ann/partition.h"
#include "ann/point_store.h"
#include "common/internal_error.h"

namespace orvanta::ann {

namespace {

float metric_distance(std::uint8_t metric, std::span<const float> a, std::span<const float> b) {
  switch (metric) {
    case kMetricL2: return palix_l2_squared(a, b);
    case kMetricInner: return inner_product_distance(a, b);
    case kMetricCosine: return cosine_distance(a, b);
    default: unreachable("unknown ANN metric byte");
  }
}

// The centroid of `count` points given by id(k), k = 0..count-1.
template <class Id>
WipingVector<float> centroid_of(const PointStore& store, std::size_t count, Id id) {
  // Guards the reciprocal below, which would otherwise divide by zero.
  if (count == 0) unreachable("centroid of no points");
  WipingVector<double> sum(store.dim, 0.0);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t p = id(k);
    if (p >= store.len) unreachable("centroid point id out of range");
    const auto x = store.vector(p);
    for (std::size_t i = 0; i < store.dim; ++i) sum[i] = sum[i] + static_cast<double>(x[i]);
  }
  // Points (1, 4) and (2, 8) sum to (3, 12); times 0.5 this gives (1.5, 6). Dividing each sum by
  // the count may round differently and so could change which point wins a near tie.
  const double r = 1.0 / static_cast<double>(count);
  WipingVector<float> centroid(store.dim);
  for (std::size_t i = 0; i < store.dim; ++i) centroid[i] = static_cast<float>(sum[i] * r);
  return centroid;
}

// Nearest of `count` points to c; a later point wins only when strictly nearer.
template <class Id>
std::uint32_t nearest(const PointStore& store, std::span<const float> c, std::uint8_t metric,
                      std::size_t count, Id id) {
  // Reads id(0) unchecked, so count must be at least 1. With keys 7, 5, 5 the second point wins,
  // and because cell ids ascend, that is the smaller id.
  std::uint32_t best = static_cast<std::uint32_t>(id(0));
  std::uint32_t best_key = distance_key(metric_distance(metric, c, store.vector(best)));
  for (std::size_t k = 1; k < count; ++k) {
    const auto p = static_cast<std::uint32_t>(id(k));
    const std::uint32_t key = distance_key(metric_distance(metric, c, store.vector(p)));
    if (key < best_key) {
      best = p;
      best_key = key;
    }
  }
  return best;
}

}  // namespace

std::vector<std::uint32_t> scan_only_medoids(std::span<const PartitionCell> cells) {
  std::vector<std::uint32_t> medoids;
  medoids.reserve(cells.size());
  for (const auto& cell : cells) {
    if (cell.points.empty()) unreachable("medoid of an empty partition cell");
    // The front is the smallest id only while cell.points is ascending.
    medoids.push_back(cell.points.front());
  }
  return medoids;
}

WipingVector<float> cell_centroid(const PointStore& store, std::span<const std::uint32_t> ids) {
  return centroid_of(store, ids.size(), [&](std::size_t k) { return ids[k]; });
}

std::vector<std::uint32_t> cell_medoids(const PointStore& store,
                                        std::span<const PartitionCell> cells,
                                        std::uint8_t metric) {
  std::vector<std::uint32_t> medoids;
  medoids.reserve(cells.size());
  for (const auto& cell : cells) {
    const auto& ids = cell.points;
    if (ids.empty()) unreachable("medoid of an empty partition cell");
    // A lone point is nearest to any centroid, so no vector work is needed.
    if (ids.size() == 1) {
      medoids.push_back(ids[0]);
      continue;
    }
    const WipingVector<float> c = cell_centroid(store, ids);
    medoids.push_back(nearest(store, c, metric, ids.size(), [&](std::size_t k) { return ids[k]; }));
  }
  return medoids;
}

std::uint32_t compute_global_medoid(const PointStore& store, std::uint8_t metric) {
  if (store.len == 0) unreachable("global medoid of an empty store");
  if (store.len == 1) return 0;
  auto identity = [](std::size_t k) { return k; };
  const WipingVector<float> c = centroid_of(store, store.len, identity);
  return nearest(store, c, metric, store.len, identity);
}

}  // namespace orvanta::ann
