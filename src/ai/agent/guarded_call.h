// The budget rules shared by the guarded model call and the driver, each
// read on the run's counters as they stand (elapsed seconds refreshed by the
// caller).
//
// Layer: ai.
#pragma once

#include <optional>

#include "ai/agent/agent_error.h"

namespace orvanta::ai {

struct RunContext;

// A cost cap that is not finite or below zero (-0.0 accepted).
std::optional<BudgetStop> cost_limit_stop(const RunContext& run);
// Token count unknown, or at the cap.
std::optional<BudgetStop> token_stop(const RunContext& run);
// With a cost cap: cost unknown, not countable, or at the cap.
std::optional<BudgetStop> cost_stop(const RunContext& run);
// Elapsed seconds at the wall cap.
std::optional<BudgetStop> wall_stop(const RunContext& run);

// The checks around a model call, in order: cost limit, tokens, cost, wall.
std::optional<BudgetStop> call_budget_stop(const RunContext& run);

}  // namespace orvanta::ai
