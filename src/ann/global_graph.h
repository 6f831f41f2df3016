// Global graph structure of a palix build (layer ann): cross-cell edges, the
// random overlay and the medoid chain. Built only when the selectivity
// thresholds differ (sigma_high > sigma_low) and the index has several cells;
// the handle's fixed parameters never ask for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ann/build_stop.h"
#include "ann/palix_error.h"
#include "common/result.h"

namespace orvanta::ann {

struct PalixBuildParams;
struct PointStore;
struct Partition;
struct Sq8Codes;
struct NeighborGraph;
class GraphBuilder;

inline constexpr std::size_t kMaxCoveringSubsets = 4096;

// C(w, min(t, w)) when it is at most 4096, else the covering-strength error.
Result<std::size_t, PalixError> covering_subset_count(std::size_t w, std::size_t t);

// All t-subsets of 0..w-1 in lexicographic order (one empty subset for t = 0).
Result<std::vector<std::vector<std::size_t>>, PalixError> covering_subsets(std::size_t w,
                                                                           std::size_t t,
                                                                           std::size_t count);

// SQ8 distance of two points' codes, f64 terms scale x code difference.
float sq8_code_distance(const Sq8Codes& sq8, std::uint32_t a, std::uint32_t b);

// Row c: e cells other than c whose medoids are nearest c's medoid, nearest
// first. Returns the table (cells x e) and e.
Result<std::pair<std::vector<std::uint32_t>, std::size_t>, PalixError> cross_cell_target_table(
    std::span<const std::uint32_t> medoids, const Sq8Codes& sq8, const PalixBuildParams& params,
    std::size_t d);

struct CrossCellInputs {
  const PointStore& store;
  const Partition& partition;
  std::span<const std::uint32_t> medoids;
  std::span<const std::uint32_t> point_cell;
  const Sq8Codes& sq8;
  const NeighborGraph& snapshot;
  const PalixBuildParams& params;
  const BuildStop* stop = nullptr;  // once set, the remaining points are skipped
};

Result<std::vector<std::uint32_t>, PalixError> select_cross_cell_neighbors(
    const CrossCellInputs& in, std::uint32_t u, std::span<const std::uint32_t> table,
    std::size_t e, std::size_t k, std::size_t k_beam, std::size_t d,
    const std::vector<std::vector<std::size_t>>& subsets);

// Adds nothing and returns the Cancelled error once `in.stop` is set.
Result<void, PalixError> add_cross_cell_edges(const CrossCellInputs& in, GraphBuilder& builder);

void add_random_overlay(std::size_t n, std::size_t m_random, std::uint64_t seed,
                        GraphBuilder& builder);

Result<void, PalixError> link_medoid_chain(std::span<const std::uint32_t> medoids,
                                           GraphBuilder& builder);

}  // namespace orvanta::ann
