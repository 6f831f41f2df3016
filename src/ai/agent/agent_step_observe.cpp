// The Observe state: store what a model turn and its tools produced as
// evidence, judge it against the goal, append the audit record, and choose
// how the task goes on.
#include "ai/agent/agent.h"
#include "ai/agent/agent_steps.h"
#include "ai/agent/judges.h"
#include "ai/agent/plan_reading.h"
#include "ai/graph/belief_graph.h"
#include "ai/tools/replan_tool.h"

namespace orvanta::ai {

// Evidence is stored first, so that the judges and the recorded check come after it. The exits are
// then tried in a fixed order: violation, drift, early acceptance, replan request, finished
// answer, another turn, failure.
Result<AgentState, AgentRuntimeError> observe_step(RunContext& run, ObserveState state) {
  if (!run.goal) return std::unexpected(AgentRuntimeError::agent("observe before goal"));
  if (!run.self_model) return std::unexpected(AgentRuntimeError::agent("observe before self-model"));

  bool replan_called = false;
  bool tool_failed = false;
  std::vector<llm::ToolCall> dispatched;
  dispatched.reserve(state.results.size());
  for (const auto& [call, result] : state.results) {
    // The name alone counts, so a replan request is honoured even if the tool returned an error.
    replan_called = replan_called || call.name == kRequestReplanToolName;
    dispatched.push_back(call);
    tool_failed = tool_failed || !result;
    // Failures become evidence too, under the tool's name with a prefix, instead of ending the
    // step.
    std::string content = result ? *result : "tool error: " + result.error().message();
    ORV_TRY(run.graph.add_evidence(Evidence{call.name, std::move(content)}, state.task));
  }
  // The "answer" key is the one the final report searches for.
  if (state.answer) ORV_TRY(run.graph.add_evidence(Evidence{"answer", *state.answer}, state.task));

  const std::optional<Goal> goal = ORV_TRY(run.graph.get_goal(*run.goal));
  if (!goal) return std::unexpected(goal_vanished());
  const bool has_provenance = ORV_TRY(run.graph.has_provenance(state.task, *run.goal));
  const bool constraints_satisfied = ORV_TRY(judge_constraints(run, *goal, dispatched));
  // Uses the drift count before this observation is added, so a violation is judged against the
  // earlier ones only.
  const CoInstantiationCheck check = CoInstantiationCheck::create(
      "observe_task_" + std::to_string(state.task), *run.goal, *run.self_model, has_provenance,
      constraints_satisfied, run.drift_count, run.config.drift_bound);
  ORV_TRY(run.graph.record_check(check, state.task));

  if (check.verdict == CheckVerdict::Violation) {
    ++run.drift_count;
    return AgentState{ReplanState{{ReplanTrigger::Kind::CoInstViolation, state.task}}};
  }
  if (check.verdict == CheckVerdict::Drift) return done_with(TerminationReason::Code::DriftExceeded);

  // Can end the work while other tasks are still open. Converge then decides acceptance again and
  // settles the goal's status.
  if (ORV_TRY(verifier_accepts_early(run, *goal))) {
    ORV_CHECK(run.graph.set_task_status(state.task, TaskStatus::Done));
    return AgentState{ConvergeState{}};
  }
  if (replan_called) {
    // Only sets a flag: dispatch_step clears it and starts the replan. The task keeps its status
    // until replan_step makes it Pending again.
    run.replan_requested = true;
    return AgentState{DispatchState{}};
  }
  // A turn without tool calls arrives with an answer, and one from act_step with a turn. The turn
  // is dereferenced below, so a state with neither must end here.
  if (state.answer || !state.turn) {
    ORV_CHECK(run.graph.set_task_status(state.task, TaskStatus::Done));
    return AgentState{DispatchState{}};
  }
  // Steps count from 0. With max_react_steps 3, turns 0, 1 and 2 run; after turn 2 the test 3 < 3
  // fails and the task is failed.
  if (state.step + 1 < run.config.max_react_steps) {
    TaskHistory history = Agent::extend_history(std::move(state.history), *state.turn, state.results);
    return AgentState{ReasonState{std::move(history), state.task, state.step + 1}};
  }
  // The message reflects this turn's tools only; a tool error in an earlier turn does not change
  // it.
  ORV_CHECK(run.graph.fail_task(state.task, tool_failed
                                                ? "tool call failed after retries; react budget exhausted"
                                                : "react inner loop exceeded max_react_steps"));
  return AgentState{ReplanState{{ReplanTrigger::Kind::TaskFailed, state.task}}};
}

}  // namespace orvanta::ai
