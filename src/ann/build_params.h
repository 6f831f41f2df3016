// PalixBuildParams: the tuning values that shape a palix index, their
// validation, and the rule deciding whether an index gets global graph
// structure (layer ann).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ann/palix_error.h"
#include "common/result.h"

namespace orvanta::ann {

// Metric bytes of an index.
inline constexpr std::uint8_t kMetricL2 = 0;      // squared Euclidean distance
inline constexpr std::uint8_t kMetricInner = 1;   // negated dot product
inline constexpr std::uint8_t kMetricCosine = 2;  // 1 - cosine similarity

// The seed default: the ASCII bytes "PALIXANN", first byte most significant.
inline constexpr std::uint64_t kDefaultSeed = 0x50414C4958414E4EULL;

// Graph parameters are stored as u32 in the index.
inline constexpr std::uint64_t kMaxGraphParameter = 4294967295ULL;
inline constexpr std::size_t kMaxCrossCellExactRankingLimit = 8192;

struct PalixBuildParams {
  std::size_t m_local = 48;          // maximum out-degree inside a cell
  std::size_t m_greedy = 12;         // cross-cell list size; 0 disables cross-cell edges
  std::size_t m_random = 4;          // random overlay: m_random / 2 rounds
  std::size_t coverage_subset_size = 2;  // covering strength t
  std::size_t beam_width = 128;      // beam of construction and graph search
  std::size_t cross_cell_exact_ranking_limit = 4096;  // cells ranked exactly, at most
  std::size_t binary_prefilter_factor = 0;  // nonzero: sign codes and SQ8 always built
  std::size_t scan_only_max_points = 20000;  // scan-only up to this many points (0: never)
  std::size_t partial_filter_scan_max = 500000;  // compressed-scan bound of partial filters
  std::size_t graph_expansion = 3;   // graph search list = beam x graph_expansion
  std::uint64_t seed = kDefaultSeed;  // seeds every random stream of the build
  float alpha = 1.0f;         // distance exponent of the cross-cell coverage score
  float vamana_alpha = 1.0f;  // pruning factor of the second construction pass
  float sigma_high = 0.001f;  // selectivity at or above this: graph band
  float sigma_low = 0.001f;   // selectivity above this: graph band too
  float epsilon = 3.0f;       // bridge budget factor of filtered graph search
  float beta = 0.2f;          // stop slack of filtered search, used as (1 + beta)^2
  std::uint8_t metric = kMetricL2;
};

// Read-only check; the first violated rule decides the error.
Result<void, PalixError> palix_validate_params(const PalixBuildParams& params);

// Whether a build of n points in cell_count cells adds global structure.
bool has_global_traversal(const PalixBuildParams& params, std::size_t n, std::size_t cell_count);

}  // namespace orvanta::ann
