// The records of one agent run: its caps (AgentBudget), its settings
// (AgentConfig), its mutable state (RunContext), and how it ended
// (TerminationReason, BudgetCap).
//
// Layer: ai. A RunContext belongs to one run on one thread; the belief
// graph, tools, budget and configuration it refers to must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/model_calls/prompt_library.h"
#include "common/held_objects.h"
#include "mem/recall/recall_context.h"

namespace orvanta::llm {
class LlmClient;
}

namespace orvanta::ai {

class BeliefGraph;
class ProposalOperator;
class ToolRegistry;
class Verifier;

// The caps of a run. The loop reads max_steps (budget pressure); the guarded
// model calls read the cost, token and wall caps.
struct AgentBudget {
  std::optional<double> max_cost_usd;  // USD; none: no cost cap
  std::uint64_t max_tokens = 1'000'000;
  std::uint64_t max_wall_secs = 600;
  std::uint32_t max_steps = 50;
  std::uint32_t max_proposals = 100'000;
  std::uint32_t max_checker_calls = 1'000'000;
};

// The settings the runtime reads, fixed for a whole run.
struct AgentConfig {
  std::uint32_t drift_bound = 5;        // violations tolerated before a passing observation ends as drift
  std::uint32_t max_replans = 3;        // replans and convergence retries per run
  std::uint32_t max_tool_attempts = 3;  // attempts per call of a tool without side effects; 0 counts as 1
  std::uint32_t max_react_steps = 6;    // model turns per dispatch of a task, the first included
  std::uint32_t max_repairs = 2;        // repair attempts per proposal; read by the discovery search only
  std::uint64_t recall_context_k = 5;   // memory hits added to each task prompt; 0: no context recall
  float temperature = 0.0f;             // of every model request of the run
  std::optional<std::uint64_t> seed = 1;  // of every model request of the run
  mem::RecallContext recall_context = mem::RecallContext::agent_default();
  // Never null; shared with the agent, read-only during a run.
  std::shared_ptr<const PromptLibrary> prompts = std::make_shared<PromptLibrary>();
  // Consulted by the judges before any critic; none: the critics judge. The
  // discovery search requires one that attests itself.
  std::shared_ptr<const Verifier> verifier;
  // Proposes and repairs the discovery search's candidates; required there.
  std::shared_ptr<const ProposalOperator> proposal_operator;
};

// The application objects behind the configuration's verifier and proposal
// operator, each visited only while `config` holds its only reference (a
// verifier shared by two configurations, or with a run in flight, is hidden:
// its other holder keeps it reachable); the first non-zero answer, else 0.
int visit_sole_held_objects(const AgentConfig& config, HeldObjectVisit visit, void* context);

// Which cap stopped a run; the code is the enumerator's value.
enum class BudgetCap : std::uint8_t { Steps = 0, Tokens = 1, Wall = 2, Cost = 3, Proposals = 4, CheckerCalls = 5 };

// The report name: "steps", "tokens", "wall", "cost", "proposals", "checker_calls".
std::string_view budget_cap_name(BudgetCap cap);

// How a run ended. Code 4 has two flavours: usage of tokens (false) or of
// cost (true) could not be counted.
struct TerminationReason {
  enum class Code : std::uint8_t {
    Success = 0,
    Incomplete = 1,
    DriftExceeded = 2,
    BudgetExceeded = 3,
    UsageUnavailable = 4,
    InvalidCostLimit = 5,
  };
  Code code = Code::Success;
  bool cost_unavailable = false;  // UsageUnavailable only

  static TerminationReason usage_unavailable(bool cost) { return {Code::UsageUnavailable, cost}; }

  // The report name: "success", "incomplete", "drift_exceeded",
  // "budget_exceeded", "token_usage_unavailable" / "cost_usage_unavailable",
  // "invalid_cost_limit".
  std::string_view name() const;
};

// The usage counters of a run as they stood at one moment.
struct RunUsage {
  std::optional<std::uint64_t> tokens_used;  // input plus output tokens; none: not countable
  std::optional<double> cost_usd;            // USD; none: not countable
  std::uint64_t elapsed_secs = 0;
  std::uint32_t steps = 0;
  std::uint32_t proposals = 0;
  std::uint32_t checker_calls = 0;
};

// Whole seconds from `started` to now; 0 if the clock reads earlier.
std::uint64_t whole_seconds_since(std::chrono::steady_clock::time_point started);

// The mutable state of one run, made fresh by the driver for every run:
// usage known and zero, no goal and no self-model whatever the region holds.
struct RunContext {
  RunContext(std::string prompt, std::shared_ptr<llm::LlmClient> llm, BeliefGraph& graph,
             const ToolRegistry& tools, const AgentBudget& budget, const AgentConfig& config);

  // Whole seconds since `started` into elapsed_secs.
  void refresh_elapsed();
  // Whether the run is asked to stop: the token its engine obeys on this
  // thread (Database.set_cancel's, a scoped one) or the token lent to its
  // waits is tripped.
  bool stop_requested() const;
  RunUsage usage() const;

  std::optional<std::uint64_t> tokens_used = 0;  // once unknown, unknown for the rest of the run
  std::optional<double> cost_usd = 0.0;          // USD; once unknown, unknown for the rest of the run
  std::uint64_t elapsed_secs = 0;
  std::uint32_t steps = 0;
  std::uint32_t proposals = 0;
  std::uint32_t checker_calls = 0;
  std::optional<std::uint64_t> goal;        // atom id, set by planning
  std::optional<std::uint64_t> self_model;  // atom id, set by planning
  std::string prompt;
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<llm::LlmClient> llm;
  BeliefGraph& graph;  // of the agent's region; receives the run's atoms and traces
  const ToolRegistry& tools;
  const AgentBudget& budget;
  const AgentConfig& config;
  std::uint32_t drift_count = 0;  // co-instantiation violations seen
  std::uint32_t replans = 0;      // replans and convergence retries used
  bool replan_requested = false;  // the model called "request_replan"
};

}  // namespace orvanta::ai
