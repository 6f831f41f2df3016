// The states that close a round of work: Replan reflects and resets failed
// and unfinished tasks; Converge judges acceptance and settles the goal.
#include "ai/agent/agent.h"
#include "ai/agent/agent_steps.h"
#include "ai/agent/judges.h"
#include "ai/agent/plan_reading.h"
#include "ai/agent/verifier.h"
#include "ai/graph/belief_graph.h"
#include "ai/model_calls/prompt_library.h"

namespace orvanta::ai {

// Asks the model for a reflection and stores it before testing the replan limit, so the replan
// that is turned down still leaves its reflection. If the model call fails, neither the counter
// nor a task has been touched.
Result<AgentState, AgentRuntimeError> replan_step(RunContext& run, const ReplanState& state) {
  const ResolvedPrompt prompt = run.config.prompts->resolve(PromptId::Reflect);
  llm::CompletionRequest request;
  request.messages.push_back(llm::ChatMessage::system(prompt.text));
  request.messages.push_back(llm::ChatMessage::user(
      "Situation: " + state.trigger.debug_text() + ". How should the plan adapt?"));
  const llm::CompletionResponse response = ORV_TRY(Agent::call_llm(run, std::move(request), prompt));
  if (run.goal) ORV_TRY(run.graph.add_reflection(Reflection{response.content, 0.5f}, *run.goal));

  // The counter is shared with converge_step. With max_replans 2, passes at 0 and 1 go back to
  // Plan and the next one ends the run as Incomplete.
  if (run.replans >= run.config.max_replans) return done_with(TerminationReason::Code::Incomplete);
  ++run.replans;
  const auto tasks = ORV_TRY(run.graph.tasks());
  for (const auto& [id, task] : tasks) {
    // Done tasks keep their result. InProgress is included because a task can be left half-way,
    // for example when observe_step sees a replan request or a violation.
    if (task.status == TaskStatus::InProgress || task.status == TaskStatus::Failed) {
      ORV_CHECK(run.graph.set_task_status(id, TaskStatus::Pending));
    }
  }
  return AgentState{PlanState{}};
}

namespace {

// Requires run.goal to be set. The model judges acceptance only when there are criteria and no
// verifier is configured.
Result<bool, AgentRuntimeError> goal_accepted(RunContext& run, const Goal& goal) {
  const auto evidence = ORV_TRY(run.graph.evidence_for_goal(*run.goal));
  const Verifier* verifier = run.config.verifier.get();
  // An attested verifier is always asked; otherwise a goal without criteria
  // is accepted as it stands.
  if (verifier != nullptr && verifier->attestation()) return verify_acceptance(*verifier, goal, evidence);
  if (goal.acceptance_criteria.empty()) return true;
  if (verifier != nullptr) return verify_acceptance(*verifier, goal, evidence);
  return judge_acceptance(run, goal, evidence);
}

}  // namespace

Result<AgentState, AgentRuntimeError> converge_step(RunContext& run) {
  if (!run.goal) return done_with(TerminationReason::Code::Incomplete);
  // The self-model is dereferenced for the check below, so its absence is reported as an invariant
  // failure first.
  if (!run.self_model) return std::unexpected(AgentRuntimeError::agent("converge before self-model"));
  const std::optional<Goal> goal = ORV_TRY(run.graph.get_goal(*run.goal));
  if (!goal) return std::unexpected(goal_vanished());

  const bool accepted = ORV_TRY(goal_accepted(run, *goal));
  // Provenance is passed as true and the drift count as 0, so earlier violations do not weigh on
  // this check. It is recorded whether or not the goal is accepted, and the branch below follows
  // the acceptance result alone.
  const CoInstantiationCheck check = CoInstantiationCheck::create(
      "converge_goal_" + std::to_string(*run.goal), *run.goal, *run.self_model, true, accepted, 0,
      run.config.drift_bound);
  ORV_TRY(run.graph.record_check(check, *run.goal));

  if (accepted) {
    ORV_CHECK(run.graph.set_goal_status(*run.goal, GoalStatus::Achieved));
    return done_with(TerminationReason::Code::Success);
  }
  if (run.replans >= run.config.max_replans) return done_with(TerminationReason::Code::Incomplete);
  ++run.replans;
  // Goes straight to Plan without passing through replan_step, so no reflection is written and
  // task statuses stay as they are.
  return AgentState{PlanState{}};
}

}  // namespace orvanta::ai
