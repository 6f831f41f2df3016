// The task states of the loop: Dispatch picks a ready task and makes its
// first model turn, Reason makes a later turn, Act runs the turn's tools.
#include <algorithm>

#include "ai/agent/agent.h"
#include "ai/agent/agent_steps.h"
#include "ai/graph/belief_graph.h"
#include "ai/model_calls/prompt_library.h"

namespace orvanta::ai {

namespace {

AgentState budget_pressure_replan() {
  return ReplanState{{ReplanTrigger::Kind::BudgetPressure, 0}};
}

// One model turn of a task, with every registered tool offered.
Result<llm::CompletionResponse, AgentRuntimeError> task_turn(RunContext& run, const Task& task,
                                                             const TaskHistory& history) {
  const ResolvedPrompt prompt = run.config.prompts->resolve(PromptId::Execute);
  llm::CompletionRequest request;
  request.messages = ORV_TRY(Agent::task_messages(run, task, prompt.text, history));
  request.tools = run.tools.specs();
  return Agent::call_llm(run, std::move(request), prompt);
}

// Act on the turn's tool calls, or observe its text as the answer.
AgentState after_turn(llm::CompletionResponse response, TaskHistory history, std::uint64_t task,
                      std::uint32_t step) {
  if (!response.tool_calls.empty()) {
    return ActState{std::move(response.content), std::move(response.tool_calls), std::move(history),
                    task, step};
  }
  return ObserveState{{}, std::move(history), std::move(response.content), std::nullopt, task, step};
}

// Tools that may change the world are tried once; the others, and names no
// tool has, up to max_tool_attempts times (at least once).
std::uint32_t attempts_for(const RunContext& run, const std::string& name) {
  const std::uint32_t retried = std::max<std::uint32_t>(run.config.max_tool_attempts, 1);
  if (name == "mem_remember") return 1;
  const std::optional<ToolPermissions> permissions = run.tools.permissions(name);
  if (!permissions) return retried;
  return has_side_effects(name, *permissions) ? 1 : retried;
}

}  // namespace

Result<AgentState, AgentRuntimeError> dispatch_step(RunContext& run) {
  if (ORV_TRY(budget_pressure(run))) return budget_pressure_replan();
  if (run.replan_requested) {
    run.replan_requested = false;
    return AgentState{ReplanState{{ReplanTrigger::Kind::ExplicitReplan, 0}}};
  }
  auto ready = ORV_TRY(run.graph.next_unblocked_tasks());
  if (ready.empty()) return ORV_TRY(Agent::idle_transition(run));
  const auto& [task_id, task] = ready.front();
  llm::CompletionResponse response = ORV_TRY(task_turn(run, task, {}));
  ORV_CHECK(run.graph.set_task_status(task_id, TaskStatus::InProgress));
  return after_turn(std::move(response), {}, task_id, 0);
}

Result<AgentState, AgentRuntimeError> reason_step(RunContext& run, ReasonState state) {
  if (ORV_TRY(budget_pressure(run))) return budget_pressure_replan();
  const std::optional<Task> task = ORV_TRY(run.graph.get_task(state.task));
  if (!task) return std::unexpected(AgentRuntimeError::agent("reason: task vanished"));
  llm::CompletionResponse response = ORV_TRY(task_turn(run, *task, state.history));
  return after_turn(std::move(response), std::move(state.history), state.task, state.step);
}

AgentState act_step(const RunContext& run, ActState state) {
  std::vector<ToolOutcome> results;
  results.reserve(state.tool_calls.size());
  for (const llm::ToolCall& call : state.tool_calls) {
    const std::uint32_t attempts = attempts_for(run, call.name);
    Result<std::string, ToolError> result = run.tools.dispatch(call);
    for (std::uint32_t attempt = 1; !result && attempt < attempts; ++attempt) {
      result = run.tools.dispatch(call);
    }
    results.emplace_back(call, std::move(result));
  }
  return ObserveState{std::move(results), std::move(state.history), std::nullopt,
                      ModelTurn{std::move(state.content), std::move(state.tool_calls)}, state.task,
                      state.step};
}

}  // namespace orvanta::ai
