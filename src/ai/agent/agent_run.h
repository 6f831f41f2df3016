// What a finished agent run reports, and the budget rules the driver checks
// before each step.
//
// Layer: ai.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ai/agent/agent_state.h"
#include "ai/run_context.h"

namespace orvanta::ai {

struct AgentReport {
  std::optional<std::uint64_t> goal;         // atom id; none when the run wrote no goal
  std::optional<std::string> final_answer;   // the goal's last "answer" evidence
  std::uint64_t tasks_done = 0;              // task atoms of the region with status done
  TerminationReason reason;
  std::optional<BudgetCap> budget_cap;       // when the reason is budget_exceeded
  bool chain_valid = false;                  // the audit chain verifies
  std::uint32_t steps = 0;                   // steps counted by the driver

  // The termination reason's name; the cap's name or none.
  std::string_view terminated_by() const { return reason.name(); }
  std::optional<std::string_view> budget_exceeded() const {
    return budget_cap ? std::optional<std::string_view>(budget_cap_name(*budget_cap)) : std::nullopt;
  }
};

// The first budget rule that stops the run before a step, in the driver's
// order (cost limit, steps, tokens, wall, cost, proposals, checker calls),
// as the Done state it leads to; none when every rule passes. Refreshes the
// elapsed seconds first.
std::optional<DoneState> driver_budget_stop(RunContext& run);

class BudgetStop;
// The Done state a budget stop leads to: budget_exceeded with its cap,
// token or cost usage unavailable, or invalid_cost_limit.
DoneState done_for_stop(const BudgetStop& stop);

}  // namespace orvanta::ai
