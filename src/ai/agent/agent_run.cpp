// The driver of the cognition loop: the budget before every step, step
// counting, the goal's status after the run, and the report.
#include "ai/agent/agent_run.h"

#include "ai/agent/agent.h"
#include "ai/agent/guarded_call.h"
#include "ai/graph/belief_graph.h"

namespace orvanta::ai {

// The cap field has two meanings. Exceeded stores the BudgetCap's numeric code, while Unavailable
// stores 1 for cost and 0 for tokens, so a reader must look at the reason's code before casting
// it. The last return covers InvalidCostLimit, the one alternative left.
DoneState done_for_stop(const BudgetStop& stop) {
  if (const auto* exceeded = stop.get_if<BudgetStop::Exceeded>()) {
    return DoneState{{TerminationReason::Code::BudgetExceeded, false},
                     static_cast<std::uint8_t>(exceeded->cap)};
  }
  if (const auto* unavailable = stop.get_if<BudgetStop::Unavailable>()) {
    return DoneState{TerminationReason::usage_unavailable(unavailable->cost),
                     static_cast<std::uint8_t>(unavailable->cost ? 1 : 0)};
  }
  return DoneState{{TerminationReason::Code::InvalidCostLimit, false}, 0};
}

namespace {

std::optional<DoneState> exceeded(BudgetCap cap) {
  return DoneState{{TerminationReason::Code::BudgetExceeded, false}, static_cast<std::uint8_t>(cap)};
}

// The goal's last "answer" evidence.
Result<std::optional<std::string>, GraphError> final_answer(const BeliefGraph& graph,
                                                            std::uint64_t goal) {
  const auto evidence = ORV_TRY(graph.evidence_for_goal(goal));
  // Walks backwards so the latest answer wins when several tasks, or several rounds of one task,
  // each left one. Only the key is compared, so an empty answer text is still returned instead of
  // an older one.
  for (auto it = evidence.rbegin(); it != evidence.rend(); ++it) {
    if (it->first == "answer") return std::optional<std::string>(it->second);
  }
  return std::optional<std::string>();
}

// Reached only with a Done state: cancellation and errors other than budget stops leave Agent::run
// earlier, without a report and without the status change made here.
Result<AgentReport, AgentRuntimeError> report_run(RunContext& run, const DoneState& done) {
  AgentReport report;
  report.goal = run.goal;
  report.reason = done.reason;
  report.steps = run.steps;
  // Guarded by the code because a usage-unavailable stop keeps its 0 or 1 flag in the same field,
  // which must not be read as a cap.
  if (done.reason.code == TerminationReason::Code::BudgetExceeded) {
    report.budget_cap = static_cast<BudgetCap>(done.cap);
  }
  if (run.goal) {
    // Drift abandons the goal, and other unsuccessful endings set it back to Active. Success
    // writes nothing, since converge_step has already marked the goal Achieved.
    if (done.reason.code == TerminationReason::Code::DriftExceeded) {
      ORV_CHECK(run.graph.set_goal_status(*run.goal, GoalStatus::Abandoned));
    } else if (done.reason.code != TerminationReason::Code::Success) {
      ORV_CHECK(run.graph.set_goal_status(*run.goal, GoalStatus::Active));
    }
  }
  const ChainReport chain = ORV_TRY(run.graph.verify_chain());
  // A chain that does not verify is reported as false, whereas a graph error while checking it
  // fails the whole run.
  report.chain_valid = chain.valid;
  if (run.goal) report.final_answer = ORV_TRY(final_answer(run.graph, *run.goal));
  const auto tasks = ORV_TRY(run.graph.tasks());
  for (const auto& [id, task] : tasks) report.tasks_done += task.status == TaskStatus::Done ? 1 : 0;
  return report;
}

}  // namespace

std::optional<DoneState> driver_budget_stop(RunContext& run) {
  run.refresh_elapsed();
  const RunUsage usage = run.usage();
  if (auto stop = cost_limit_stop(run.budget)) return done_for_stop(*stop);
  // Counters stop at the cap, not past it: with max_steps 10 the tenth step still runs at steps ==
  // 9, and the next check stops at 10.
  if (run.steps >= run.budget.max_steps) return exceeded(BudgetCap::Steps);
  if (auto stop = token_stop(run.budget, usage)) return done_for_stop(*stop);
  if (auto stop = wall_stop(run.budget, usage)) return done_for_stop(*stop);
  if (auto stop = cost_stop(run.budget, usage)) return done_for_stop(*stop);
  if (run.proposals >= run.budget.max_proposals) return exceeded(BudgetCap::Proposals);
  if (run.checker_calls >= run.budget.max_checker_calls) return exceeded(BudgetCap::CheckerCalls);
  return std::nullopt;
}

// Drives the states until Done. Each pass checks cancellation, then the budget, then runs one
// step, so a cancelled run returns an error even if a cap has been reached too.
Result<AgentReport, AgentRuntimeError> Agent::run(std::string prompt) {
  RunContext run = new_run(std::move(prompt));
  AgentState state = PlanState{};
  while (!std::holds_alternative<DoneState>(state)) {
    if (run.stop_requested()) return std::unexpected(cancelled_run());
    // Converge skips the driver's caps, so a run whose last task used up the steps can still have
    // its goal judged. The clock is refreshed all the same, and call_llm applies its own limits to
    // calls made through it.
    if (!std::holds_alternative<ConvergeState>(state)) {
      if (std::optional<DoneState> stop = driver_budget_stop(run)) {
        state = *stop;
        break;
      }
    } else {
      run.refresh_elapsed();
    }
    auto next = step(run, std::move(state));
    // Counted before the result is looked at, so a step that ends in a budget stop is included in
    // the reported total.
    ++run.steps;
    if (!next) {
      // A budget stop raised inside a step becomes a normal Done state with a report. Other errors
      // end the run, after settle_cancelled has adapted them to a tripped token.
      const auto* budget = next.error().get_if<AgentRuntimeError::Budget>();
      if (budget == nullptr) return std::unexpected(settle_cancelled(run, std::move(next.error())));
      state = done_for_stop(budget->stop);
      break;
    }
    state = std::move(*next);
  }
  return report_run(run, std::get<DoneState>(state));
}

}  // namespace orvanta::ai
