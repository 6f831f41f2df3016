// Agent: one agent over one memory region, and its cognition loop. A run
// turns a prompt into a goal with a plan of tasks, works each task in a
// model-and-tool loop, audits every observation against the goal's
// constraints, reflects and retries when something fails, and judges
// acceptance. Every fact lands in the region's belief graph.
//
// Layer: ai. `step` performs exactly one transition of the state machine and
// never loops over states; `run` is the driver around it. A run executes on
// the caller's thread; the registry, configuration and client are only read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ai/agent/agent_error.h"
#include "ai/agent/agent_run.h"
#include "ai/agent/agent_state.h"
#include "ai/graph/belief_records.h"
#include "ai/run_context.h"
#include "ai/tools/tool_registry.h"
#include "common/result.h"

namespace orvanta::mem {
class Memory;
}

namespace orvanta::ai {

class BeliefGraph;
class Verifier;
struct DiscoveryGoal;
struct DiscoveryReport;
struct MintState;
struct PendingMint;
struct ResolvedPrompt;
struct VerifierAttestation;

class Agent {
 public:
  // Registers the "request_replan" tool when the registry has none of that name.
  Agent(std::shared_ptr<mem::Memory> memory, std::string region,
        std::shared_ptr<llm::LlmClient> llm, ToolRegistry tools, AgentBudget budget,
        AgentConfig config);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent();

  BeliefGraph& graph() noexcept { return *graph_; }
  const ToolRegistry& tools() const noexcept { return tools_; }
  const AgentBudget& budget() const noexcept { return budget_; }
  const AgentConfig& config() const noexcept { return config_; }
  // The application objects held by the model client and the tools, which
  // this agent owns alone, and by the configuration's verifier and proposer
  // while this agent holds their only reference (visit_sole_held_objects);
  // the first non-zero answer, else 0.
  int visit_held_objects(HeldObjectVisit visit, void* context) const;

  // A fresh run record: usage known and zero, no goal, started now.
  RunContext new_run(std::string prompt);

  // Drives `step` from Plan to Done, checking the budget before every step
  // but Converge, then settles the goal's status and reports. A step error
  // that is not a budget stop fails the run with no report.
  Result<AgentReport, AgentRuntimeError> run(std::string prompt);

  // One transition. Done comes back unchanged; a budget stop comes back as
  // AgentRuntimeError::Budget; graph writes made before an error stay.
  static Result<AgentState, AgentRuntimeError> step(RunContext& run, AgentState state);

  // The Plan state: Dispatch at once when the region holds tasks, else asks
  // the planner and writes goal, self-model and tasks.
  static Result<AgentState, AgentRuntimeError> plan(RunContext& run);

  // The one path of every model call of the loop: temperature and seed from
  // the configuration, the token, cost and wall caps before and after, the
  // call charged and traced, unusable dispositions refused.
  static Result<llm::CompletionResponse, AgentRuntimeError> call_llm(RunContext& run,
                                                                     llm::CompletionRequest request,
                                                                     const ResolvedPrompt& prompt);

  // The verifier-gated discovery search on a fresh run record (usage known
  // and zero, started now).
  Result<DiscoveryReport, AgentRuntimeError> run_discovery(DiscoveryGoal goal);
  // Rounds of propose, score, admit, repair, cross-check and mint until a
  // budget stop, idleness or a terminal mint. Needs the configuration's
  // proposal operator and a verifier that attests itself. A budget stop is
  // no error but the report's termination; atoms written before an error
  // stay. Writes one "[discovery] " line per round and per mint to standard
  // error.
  static Result<DiscoveryReport, AgentRuntimeError> run_discovery(RunContext& run,
                                                                  DiscoveryGoal goal);
  // Cross-checks the round's pending mints in one batch (emptying the list)
  // and mints each confirmed one that still beats its cell, up to the goal's
  // max_mints; true when a minted one was terminal.
  static Result<bool, AgentRuntimeError> cross_check_candidate(
      std::vector<PendingMint>& pending, const Verifier& verifier, const DiscoveryGoal& goal,
      const BeliefGraph& graph, const VerifierAttestation& attestation, MintState& state);

  // Replan on the first failed task in graph order, else Converge.
  static Result<AgentState, GraphError> idle_transition(const RunContext& run);

  // System (prompt text), user (goal line, recalled context, current
  // subtask), then the history.
  static Result<std::vector<llm::ChatMessage>, GraphError> task_messages(
      const RunContext& run, const Task& task, const std::string& prompt_text,
      const TaskHistory& history);

  // The history, the turn as an assistant message, one tool message per result.
  static TaskHistory extend_history(TaskHistory history, const ModelTurn& turn,
                                    const std::vector<ToolOutcome>& results);

 private:
  AgentBudget budget_;
  AgentConfig config_;
  std::unique_ptr<BeliefGraph> graph_;
  std::shared_ptr<llm::LlmClient> llm_;
  ToolRegistry tools_;
};

// Pending tasks outnumber the steps left.
Result<bool, GraphError> budget_pressure(const RunContext& run);

}  // namespace orvanta::ai
