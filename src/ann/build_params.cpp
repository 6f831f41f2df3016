/*
 * Checks a set of build parameters rule by rule, stopping at the first one broken, and decides
 * from the parameters, point count and cell count whether a build adds global graph structure.
 * Both functions only read their inputs and keep no state.
 */
#include "ann/build_params.h"

#include <fmt/core.h>

#include <cmath>
#include <utility>

namespace orvanta::ann {

namespace {

bool finite_nonnegative(float x) { return std::isfinite(x) && x >= 0.0f; }

}  // namespace

Result<void, PalixError> palix_validate_params(const PalixBuildParams& p) {
  auto fail = [](const char* text) {
    return std::unexpected(PalixError::invalid_input(text));
  };
  if (p.m_local == 0) return fail("m_local must be greater than zero");
  if (p.beam_width == 0) return fail("beam_width must be greater than zero");
  // Zero switches the random overlay off; otherwise 4, 6 and 8 pass, while 2 and 5 are refused.
  if (p.m_random != 0 && (p.m_random < 4 || p.m_random % 2 != 0)) {
    return fail("m_random must be 0 or an even value of at least 4");
  }
  if (!finite_nonnegative(p.alpha)) return fail("alpha must be finite and nonnegative");
  if (!std::isfinite(p.vamana_alpha) || p.vamana_alpha < 1.0f) {
    return fail("vamana_alpha must be finite and at least 1");
  }
  // The chain also pins both thresholds to the range 0 to 1. Equal values are accepted, as in the
  // defaults.
  if (!(std::isfinite(p.sigma_low) && std::isfinite(p.sigma_high) && 0.0f <= p.sigma_low &&
        p.sigma_low <= p.sigma_high && p.sigma_high <= 1.0f)) {
    return fail("selectivity thresholds must satisfy 0 <= sigma_low <= sigma_high <= 1");
  }
  if (!finite_nonnegative(p.epsilon)) return fail("epsilon must be finite and nonnegative");
  if (!finite_nonnegative(p.beta)) return fail("beta must be finite and nonnegative");
  if (p.graph_expansion == 0) return fail("graph_expansion must be greater than zero");
  if (p.cross_cell_exact_ranking_limit > kMaxCrossCellExactRankingLimit) {
    return std::unexpected(PalixError::invalid_input(
        fmt::format("cross_cell_exact_ranking_limit must be between 0 and {}",
                    kMaxCrossCellExactRankingLimit)));
  }
  // These four are narrowed to 32 bits when stored, so a larger value is reported as an overflow,
  // with its name, rather than as invalid input.
  const std::pair<const char*, std::size_t> graph_fields[] = {
      {"m_local", p.m_local},
      {"m_greedy", p.m_greedy},
      {"m_random", p.m_random},
      {"beam_width", p.beam_width},
  };
  for (const auto& [name, value] : graph_fields) {
    if (value > kMaxGraphParameter) {
      return std::unexpected(PalixError::overflow(
          fmt::format("{}={} exceeds the maximum representable graph parameter {}", name, value,
                      kMaxGraphParameter)));
    }
  }
  return {};
}

bool has_global_traversal(const PalixBuildParams& p, std::size_t n, std::size_t cell_count) {
  if (p.metric == kMetricInner || cell_count <= 1) return false;
  const bool large = p.scan_only_max_points == 0 || n > p.scan_only_max_points;
  // Equal thresholds are enough to turn the structure off: with the defaults, 100000 points in 50
  // cells count as large, yet 0.001 > 0.001 is false. Raising sigma_high to 0.01 makes the answer
  // true.
  return large && p.sigma_high > p.sigma_low && (p.m_greedy != 0 || p.m_random != 0);
}

}  // namespace orvanta::ann
