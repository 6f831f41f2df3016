/*
 * Advances an agent run over one belief graph, one state at a time. step picks the handler by the
 * state's position in the variant and gives back the state to enter next. plan, the first of them,
 * has the model submit a goal and tasks, and writes goal, self-model and tasks to the graph in
 * that order, because each task is added under the goal's id.
 */
#include "ai/agent/agent.h"

#include "ai/agent/agent_steps.h"
#include "ai/agent/plan_reading.h"
#include "ai/graph/belief_graph.h"
#include "ai/tools/replan_tool.h"
#include "mem/engine.h"
#include "mem/memory_error.h"

namespace orvanta::ai {

Agent::Agent(std::shared_ptr<mem::Memory> memory, std::string region,
             std::shared_ptr<llm::LlmClient> llm, ToolRegistry tools, AgentBudget budget,
             AgentConfig config)
    : budget_(budget),
      config_(std::move(config)),
      graph_(std::make_unique<BeliefGraph>(std::move(memory), std::move(region))),
      llm_(std::move(llm)),
      tools_(std::move(tools)) {
  // Asks the member, since the parameter of nearly the same name was moved from above.
  if (!tools_.contains(kRequestReplanToolName)) tools_.register_tool(make_replan_tool());
}

// Defined here, where BeliefGraph is complete: the header only declares it, and deleting through
// the unique_ptr needs the full type.
Agent::~Agent() = default;

int Agent::visit_held_objects(HeldObjectVisit visit, void* context) const {
  if (const int stopped = llm_ != nullptr ? llm_->visit_held_objects(visit, context) : 0; stopped != 0) return stopped;
  if (const int stopped = tools_.visit_held_objects(visit, context); stopped != 0) return stopped;
  return visit_sole_held_objects(config_, visit, context);
}

RunContext Agent::new_run(std::string prompt) {
  return RunContext(std::move(prompt), llm_, *graph_, tools_, budget_, config_);
}

Result<AgentState, AgentRuntimeError> Agent::step(RunContext& run, AgentState state) {
  // The numbers are the positions of the alternatives in AgentState, so reordering them there
  // means renumbering here; a mismatch makes std::get throw. Any other index falls through and
  // returns the state as it came.
  switch (state.index()) {
    case 0: return plan(run);
    case 1: return dispatch_step(run);
    case 2: return reason_step(run, std::get<ReasonState>(std::move(state)));
    case 3: return act_step(run, std::get<ActState>(std::move(state)));
    case 4: return observe_step(run, std::get<ObserveState>(std::move(state)));
    case 5: return replan_step(run, std::get<ReplanState>(state));
    case 6: return converge_step(run);
    default: break;
  }
  return state;
}

Result<AgentState, AgentRuntimeError> Agent::plan(RunContext& run) {
  const auto existing = ORV_TRY(run.graph.tasks());
  if (!existing.empty()) return AgentState{DispatchState{}};

  const ResolvedPrompt prompt = run.config.prompts->resolve(PromptId::Planner);
  llm::CompletionRequest request;
  request.messages.push_back(llm::ChatMessage::system(prompt.text));
  request.messages.push_back(llm::ChatMessage::user(run.prompt));
  request.tools.push_back(submit_plan_tool_spec());
  request.tool_choice = llm::ToolChoice::tool(std::string(kSubmitPlanToolName));
  const llm::CompletionResponse response = ORV_TRY(call_llm(run, std::move(request), prompt));

  const llm::ToolCall* submitted = nullptr;
  for (const llm::ToolCall& call : response.tool_calls) {
    if (call.name == kSubmitPlanToolName) {
      submitted = &call;
      break;
    }
  }
  if (submitted == nullptr) return ORV_TRY(plan_outcome(run.graph));

  // A run that planned before, say one whose plan held no tasks, keeps its first goal and
  // self-model.
  if (!run.goal) {
    const Goal goal = ORV_TRY(read_plan_goal(submitted->arguments));
    const std::uint64_t goal_id = ORV_TRY(run.graph.add_goal(goal));
    run.goal = goal_id;
    SelfModel self_model = default_self_model();
    self_model.goal_ref = goal_id;
    run.self_model = ORV_TRY(run.graph.set_self_model(self_model));
  }

  const std::optional<sql::JsonValue::Array> items = lenient_array(submitted->arguments, "tasks");
  const std::vector<PlanTask> tasks = items ? read_plan_tasks(*items) : std::vector<PlanTask>{};
  if (tasks.empty()) return ORV_TRY(plan_outcome(run.graph));

  // Plan item numbers become atom ids; only backward references are kept,
  // so the written links can never form a cycle among themselves.
  std::vector<std::uint64_t> written;
  written.reserve(tasks.size());
  for (const PlanTask& item : tasks) {
    std::vector<std::uint64_t> deps;
    // For item 2, written holds the ids of items 0 and 1: of deps {0, 2, 5} only 0 is kept, and
    // the item itself and the later 5 are dropped without an error.
    for (std::uint64_t d : item.deps) {
      if (d < written.size()) deps.push_back(written[d]);
    }
    auto id = run.graph.add_task(Task{item.description, TaskStatus::Pending, 0, std::nullopt}, deps,
                                 *run.goal);
    if (!id) {
      // Only a refused cycle leads to a replan; another failure ends the step. Tasks added in
      // earlier rounds stay in both cases.
      const auto* memory_error = id.error().get_if<GraphError::Memory>();
      if (memory_error != nullptr && memory_error->error.is<mem::MemoryError::Cycle>()) return AgentState{ReplanState{{ReplanTrigger::Kind::ExplicitReplan, 0}}};
      return std::unexpected(std::move(id.error()));
    }
    // Every failure returned above, so the position in written stays equal to the item's number.
    written.push_back(*id);
  }
  return AgentState{DispatchState{}};
}

}  // namespace orvanta::ai
