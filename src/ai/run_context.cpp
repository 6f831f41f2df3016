/*
 * Supports a single agent run: it captures the run's inputs and start time, tells when the run
 * should stop, and reports its usage. The name functions give the fixed text for budget caps and
 * termination reasons. Elapsed time is a stored snapshot, so refresh_elapsed has to run before
 * usage for the figure to be current.
 */
#include "ai/run_context.h"

#include "ai/agent/verifier.h"
#include "ai/discovery/proposal_operator.h"
#include "ai/graph/belief_graph.h"
#include "common/wait_cancel.h"
#include "core/database_core.h"
#include "mem/engine.h"

namespace orvanta::ai {

// Visits what the verifier and the proposal operator hold, but only where the config is the sole
// owner; an object with other shared owners is skipped. A nonzero result from a visit ends the
// walk and is returned.
int visit_sole_held_objects(const AgentConfig& config, HeldObjectVisit visit, void* context) {
  if (config.verifier && config.verifier.use_count() == 1) {
    if (const int stopped = config.verifier->visit_held_objects(visit, context)) return stopped;
  }
  if (config.proposal_operator && config.proposal_operator.use_count() == 1)
    return config.proposal_operator->visit_held_objects(visit, context);
  return 0;
}

std::string_view budget_cap_name(BudgetCap cap) {
  switch (cap) {
    case BudgetCap::Steps: return "steps";
    case BudgetCap::Tokens: return "tokens";
    case BudgetCap::Wall: return "wall";
    case BudgetCap::Cost: return "cost";
    case BudgetCap::Proposals: return "proposals";
    // The last cap breaks out to the final return, so the function returns a name on every path,
    // even for a value outside the enumerators.
    case BudgetCap::CheckerCalls: break;
  }
  return "checker_calls";
}

std::string_view TerminationReason::name() const {
  switch (code) {
    case Code::Success: return "success";
    case Code::Incomplete: return "incomplete";
    case Code::DriftExceeded: return "drift_exceeded";
    case Code::BudgetExceeded: return "budget_exceeded";
    case Code::UsageUnavailable:
      // The cost_unavailable flag matters only for this code, where it tells which of the two
      // usage figures was missing.
      return cost_unavailable ? "cost_usage_unavailable" : "token_usage_unavailable";
    case Code::InvalidCostLimit: break;
  }
  return "invalid_cost_limit";
}

bool RunContext::stop_requested() const {
  // Either source is enough: the cancellation of the current wait, or the token the graph's
  // database core holds at this moment.
  return wait_cancelled() || cancel_requested(graph.memory().core().current_cancel_token());
}

RunContext::RunContext(std::string prompt, std::shared_ptr<llm::LlmClient> llm,
                       BeliefGraph& graph, const ToolRegistry& tools, const AgentBudget& budget,
                       const AgentConfig& config)
    : prompt(std::move(prompt)),
      started(std::chrono::steady_clock::now()),
      llm(std::move(llm)),
      graph(graph),
      tools(tools),
      budget(budget),
      config(config) {}

std::uint64_t whole_seconds_since(std::chrono::steady_clock::time_point started) {
  const auto since = std::chrono::steady_clock::now() - started;
  // A negative difference gives 0, since the cast to unsigned would make it huge. Fractions are
  // cut off, so 1.9 seconds counts as 1.
  return since.count() < 0 ? 0
                           : static_cast<std::uint64_t>(
                                 std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

void RunContext::refresh_elapsed() { elapsed_secs = whole_seconds_since(started); }

RunUsage RunContext::usage() const {
  // The values are matched by position, so their order must follow the fields of RunUsage.
  return RunUsage{tokens_used, cost_usd, elapsed_secs, steps, proposals, checker_calls};
}

}  // namespace orvanta::ai
