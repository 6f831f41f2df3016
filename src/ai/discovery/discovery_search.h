// The discovery search's records: the goal it serves and the report it ends
// with. The search itself is Agent::run_discovery (discovery_search.cpp).
//
// Layer: ai.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/graph/belief_records.h"
#include "ai/run_context.h"
#include "sql/json/json_value.h"

namespace orvanta::ai {

struct DiscoveryGoal {
  Goal goal;                        // passed to the operator and to every verifier request
  DiscoveryKind kind = DiscoveryKind::Construction;
  double baseline_score = 0.0;      // a mint must beat it in a cell that has no mint yet
  std::size_t archive_width = 16;   // elites shown to the operator each round
  std::uint32_t max_idle_rounds = 5;  // rounds in a row without a new best score
  std::uint32_t max_mints = 100;    // artifacts minted in one search
};

struct DiscoveryReport {
  std::optional<std::uint64_t> verified;  // the highest minted artifact (first on ties)
  std::vector<std::uint64_t> minted;      // in mint order
  // The reason of the first candidate whose score was not positive and finite.
  std::optional<std::string> sample_reject_reason;
  std::optional<sql::JsonValue> best_artifact;  // the artifact of best_score
  // The best finite score of a satisfied candidate; -inf when there was none.
  double best_score = -std::numeric_limits<double>::infinity();
  double best_valid_score = 0.0;  // the largest positive finite score, satisfied or not
  std::uint32_t proposals = 0;      // the run's counter at the end
  std::uint32_t checker_calls = 0;  // the run's counter at the end
  std::uint32_t valid_candidates = 0;
  std::uint32_t barren_rounds = 0;
  std::uint32_t cross_check_failures = 0;
  TerminationReason reason;
  std::optional<BudgetCap> budget_cap;  // when the reason is budget_exceeded
  bool chain_valid = false;

  // The termination reason's name; the cap's name or none.
  std::string_view terminated_by() const { return reason.name(); }
  std::optional<std::string_view> budget_exceeded() const {
    return budget_cap ? std::optional<std::string_view>(budget_cap_name(*budget_cap)) : std::nullopt;
  }
};

}  // namespace orvanta::ai
