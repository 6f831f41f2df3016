// The budget rules shared by the guarded model calls, the driver and the
// discovery search, each read on a budget and usage counters as they stand
// (elapsed seconds refreshed by the caller).
//
// Layer: ai.
#pragma once

#include <optional>

#include "ai/agent/agent_error.h"

namespace orvanta::ai {

struct AgentBudget;
struct RunContext;
struct RunUsage;

// A cost cap that is not finite or below zero (-0.0 accepted).
std::optional<BudgetStop> cost_limit_stop(const AgentBudget& budget);
// Token count unknown, or at the cap.
std::optional<BudgetStop> token_stop(const AgentBudget& budget, const RunUsage& usage);
// With a cost cap: cost unknown, not countable, or at the cap.
std::optional<BudgetStop> cost_stop(const AgentBudget& budget, const RunUsage& usage);
// Elapsed seconds at the wall cap.
std::optional<BudgetStop> wall_stop(const AgentBudget& budget, const RunUsage& usage);

// The checks around a model call, in order: cost limit, tokens, cost, wall.
// The second form reads a run's own budget and counters.
std::optional<BudgetStop> call_budget_stop(const AgentBudget& budget, const RunUsage& usage);
std::optional<BudgetStop> call_budget_stop(const RunContext& run);

}  // namespace orvanta::ai
