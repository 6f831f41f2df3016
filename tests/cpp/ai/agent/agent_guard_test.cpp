// The guarded model call's dispositions and budget checks, the driver's
// budget order, task choice, and the plan and verdict readers.
#include <gtest/gtest.h>

#include <cmath>

#include "ai/agent/plan_reading.h"
#include "ai/agent_fixture.h"
#include "llm/provider_selection.h"
#include "mem/edges/edges.h"

namespace orvanta::ai::test {
namespace {

using Strings = std::vector<std::string>;

// The smallest plan that reaches success: without criteria or constraints it needs two model
// replies, the plan and one answer, and takes five steps: Plan, Dispatch, Observe, Dispatch,
// Converge.
constexpr std::string_view kOneTask = R"({"goal":{"prompt":"p"},"tasks":[{"description":"a"}]})";

Task fresh_task(std::string description) { return Task{std::move(description), TaskStatus::Pending, 0, std::nullopt}; }

// Text and tool calls are empty but usage is present, so the finish reason alone makes the run
// fail and no missing-usage stop can hide it.
llm::CompletionResponse with_finish(llm::FinishReason reason) {
  return {"", {}, reason, scripted_usage()};
}

// These dispositions return an error instead of a report, yet the call's trace must already be
// stored by then, or the failed reply would leave no record.
TEST_F(AgentTest, UnusableDispositionsFailTheRunAfterTheirTrace) {
  const std::vector<std::pair<llm::FinishReason, std::string>> cases = {
      {llm::FinishReason::ToolUse, "provider reported tool use without a dispatchable tool call"},
      {llm::FinishReason::Refusal, "provider refused the request"},
      {llm::FinishReason::ContentFilter, "provider filtered the response content"},
      {llm::FinishReason::Error, "provider reported an error disposition"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].second);
    // Each case gets its own region, so the trace count of 1 below covers just that case.
    const std::string region = "d" + std::to_string(i);
    add_region(region);
    auto agent = make_agent({with_finish(cases[i].first)}, {}, {}, region);
    auto report = agent->run("p");
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(), "llm backend error: " + cases[i].second);
    EXPECT_EQ(ok(agent->graph().load_llm_traces()).size(), 1u);
  }
}

// Missing usage is no error: the run returns a report with a reason. The planner call still counts
// as one step, but its reply is dropped, so no goal is written.
TEST_F(AgentTest, DefaultMockWithoutUsageEndsTokenUsageUnavailable) {
  auto mock = llm::build_provider_client("mock", "m");
  ASSERT_TRUE(mock);
  Agent agent(memory_, "agent", *mock, ToolRegistry(), {}, {});
  auto report = agent.run("p");
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->terminated_by(), "token_usage_unavailable");
  EXPECT_EQ(report->steps, 1u);
  EXPECT_FALSE(report->goal);
  const auto traces = ok(graph_->load_llm_traces());
  ASSERT_EQ(traces.size(), 1u);
  const sql::JsonValue* recorded_usage = traces[0].second.as_object().find("usage");
  ASSERT_NE(recorded_usage, nullptr);
  // The trace keeps the usage key with a null value, which tells unknown usage apart from a usage
  // of zero.
  EXPECT_TRUE(recorded_usage->is_null());
  const ChainReport chain = ok(graph_->verify_chain());
  EXPECT_TRUE(chain.valid);
  // The run ended before any observation or convergence, so the chain is valid with nothing in it.
  EXPECT_EQ(chain.total_checks, 0u);
}

TEST_F(AgentTest, UsageFailuresEndTheRunWithTheirReason) {
  struct Case {
    const char* name;
    std::deque<llm::CompletionResponse> script;
    std::map<std::size_t, llm::LlmClientError> failures;
    std::optional<double> cost_cap;
    std::string reason;  // empty: the run fails with `error`
    std::uint32_t steps;
    std::string error;
  };
  // Only the cost is removed; the token counts stay, so the token check still passes and the cost
  // check alone decides the first two cases.
  llm::CompletionResponse costless = plan_reply(kOneTask);
  costless.usage->cost_usd.reset();
  // A missing cost matters only under a cost cap: with the cap of 10.0 the run stops after the
  // planner call, without it all five steps run. The transport failure hits request 1, the task
  // turn, so Plan and Dispatch make two steps; what that call used is unknown, which ends the run
  // with a report. A request refused before sending at index 0 is returned as an error instead.
  const std::vector<Case> cases = {
      {"cost cap and a response without cost", {costless}, {}, 10.0, "cost_usage_unavailable", 1, ""},
      {"no cost cap: a missing cost changes nothing", {costless, text_reply("A")}, {}, std::nullopt, "success", 5, ""},
      {"transport failure on a task turn", {plan_reply(kOneTask)}, {{1, llm::LlmClientError::transport("reset")}},
       std::nullopt, "token_usage_unavailable", 2, ""},
      {"request refused before sending", {}, {{0, llm::LlmClientError::unsupported("output schema")}}, std::nullopt,
       "", 0, "llm request unsupported: output schema"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string region = "u" + std::to_string(i);
    add_region(region);
    AgentBudget budget;
    budget.max_cost_usd = c.cost_cap;
    auto agent = make_agent(c.script, {}, budget, region);
    // The failures are keyed by request index, counted from 0. They must be set after make_agent,
    // which provides the client of this case, and before the run starts.
    client_->failures = c.failures;
    auto report = agent->run("p");
    if (c.reason.empty()) {
      ASSERT_FALSE(report);
      EXPECT_EQ(report.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->terminated_by(), c.reason);
    EXPECT_EQ(report->steps, c.steps);
  }
}

// Several rows break two limits at once, and the reported reason shows which check comes first:
// cost validity before steps, tokens before wall time, proposals before checker calls. Swapping
// two checks in the driver changes the reason a caller sees.
TEST_F(AgentTest, DriverChecksTheBudgetInOrderBeforeEachStep) {
  struct Case {
    const char* name;
    std::function<void(AgentBudget&)> configure;
    std::string reason;
    std::optional<std::string_view> cap;
    std::uint32_t steps;
    std::optional<GoalStatus> status;  // of the goal, when the run wrote one
  };
  // A cap stops the run when it is reached, not only when it is passed: with a cap of 0 nothing
  // has been used and the run still ends at step 0. That is why -0.0, which is not less than zero,
  // counts as a cost cap already met. In the last row Plan, Dispatch, Observe and Dispatch use up
  // the four steps, and Converge still runs as the fifth so that finished work can be accepted.
  const std::vector<Case> cases = {
      {"negative cost cap", [](AgentBudget& b) { b.max_cost_usd = -1.0; b.max_steps = 0; }, "invalid_cost_limit",
       std::nullopt, 0, std::nullopt},
      {"infinite cost cap", [](AgentBudget& b) { b.max_cost_usd = INFINITY; }, "invalid_cost_limit", std::nullopt, 0,
       std::nullopt},
      {"negative zero cost cap is a real cap", [](AgentBudget& b) { b.max_cost_usd = -0.0; },
       "budget_exceeded", "cost", 0, std::nullopt},
      {"steps after planning", [](AgentBudget& b) { b.max_steps = 1; }, "budget_exceeded", "steps", 1,
       GoalStatus::Active},
      {"tokens before wall", [](AgentBudget& b) { b.max_tokens = 0; b.max_wall_secs = 0; }, "budget_exceeded", "tokens",
       0, std::nullopt},
      {"wall reached", [](AgentBudget& b) { b.max_wall_secs = 0; }, "budget_exceeded", "wall", 0, std::nullopt},
      {"proposals", [](AgentBudget& b) { b.max_proposals = 0; b.max_checker_calls = 0; }, "budget_exceeded",
       "proposals", 0, std::nullopt},
      {"checker calls", [](AgentBudget& b) { b.max_checker_calls = 0; }, "budget_exceeded", "checker_calls", 0,
       std::nullopt},
      // The call's post-check drops the plan: no goal is written.
      {"tokens cap met by the planner call", [](AgentBudget& b) { b.max_tokens = 15; }, "budget_exceeded", "tokens",
       1, std::nullopt},
      {"converge still runs at the step cap", [](AgentBudget& b) { b.max_steps = 4; }, "success", std::nullopt, 5,
       GoalStatus::Achieved},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string region = "b" + std::to_string(i);
    add_region(region);
    AgentBudget budget;
    c.configure(budget);
    // The planner call uses 15 tokens.
    auto agent = make_agent({plan_reply(kOneTask), text_reply("A")}, {}, budget, region);
    auto report = agent->run("p");
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->terminated_by(), c.reason);
    // The cap is empty for success and also for invalid_cost_limit, because a limit that makes no
    // sense was never exceeded.
    EXPECT_EQ(report->budget_exceeded(), c.cap);
    EXPECT_EQ(report->steps, c.steps);
    // A goal exists only where planning completed within budget, and a budget stop leaves it
    // Active rather than abandoned.
    if (c.status) {
      ASSERT_TRUE(report->goal);
      EXPECT_EQ(ok(agent->graph().get_goal_status(*report->goal)), c.status);
    } else {
      EXPECT_FALSE(report->goal);
    }
  }
}

// Pressure compares open tasks with the steps left. With 10 steps allowed and 4 used, 6 remain: 7
// pending tasks are too many, and after one is done 6 tasks against 6 steps are not.
TEST_F(AgentTest, BudgetPressureAndBlockedTasks) {
  const auto goal = ok(graph_->add_goal(Goal{"p", {}, {}, std::nullopt}));
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 7; ++i) ids.push_back(ok(graph_->add_task(fresh_task("t" + std::to_string(i)), {}, goal)));
  auto agent = make_agent({});
  AgentBudget budget;
  budget.max_steps = 10;
  // The context is built by hand so that the test can pair its own budget with a step count of 4
  // without running any step.
  RunContext run(std::string("p"), client_, *graph_, agent->tools(), budget, agent->config());
  run.steps = 4;
  EXPECT_TRUE(ok(budget_pressure(run)));
  ok(graph_->set_task_status(ids[6], TaskStatus::Done));
  EXPECT_FALSE(ok(budget_pressure(run)));

  // A pending task waiting on a failed one, or on an atom that is no task,
  // is never ready; the idle rule replans on the failed task.
  const auto failed = ok(graph_->add_task(fresh_task("f"), {}, goal));
  // Failing a task stores the error text and counts one attempt, which the checks at the end read
  // back.
  ok(graph_->fail_task(failed, "broke"));
  // The six other tasks are finished so that nothing is ready to run; otherwise
  // next_unblocked_tasks would not be empty and the idle rule would not be what is tested.
  for (std::size_t i = 0; i < 6; ++i) ok(graph_->set_task_status(ids[i], TaskStatus::Done));
  const auto waits = ok(graph_->add_task(fresh_task("w"), {failed}, goal));
  // The dependency here is the goal atom. It never becomes a done task, so this task stays blocked
  // for good.
  const auto stuck = ok(graph_->add_task(fresh_task("s"), {goal}, goal));
  EXPECT_TRUE(ok(graph_->next_unblocked_tasks()).empty());
  (void)waits;
  (void)stuck;
  const AgentState idle = ok(Agent::idle_transition(run));
  ASSERT_TRUE(std::holds_alternative<ReplanState>(idle));
  // The trigger names the failed task and neither of the two tasks that wait.
  EXPECT_EQ(std::get<ReplanState>(idle).trigger.debug_text(), "TaskFailed(" + std::to_string(failed) + ")");
  const Task after = *ok(graph_->get_task(failed));
  // Still one attempt: choosing to replan does not count as another try and keeps the last error.
  EXPECT_EQ(after.attempts, 1u);
  EXPECT_EQ(after.last_error, "broke");
}

TEST_F(AgentTest, PlanTasksKeepOnlyBackwardDependencies) {
  // The goal arrives as a string holding JSON and is decoded, and its constraint 3 is dropped for
  // not being a string. The second task entry has no description and is not stored. Of the last
  // entry's deps [0,1,5,"0"] only 0 leaves an edge: 5 is past the list, "0" is a string, and 1
  // does not name an earlier stored task.
  auto agent = make_agent({plan_reply(
      R"({"goal":"{\"prompt\":\"p\",\"constraints\":[\"c\",3]}","tasks":[{"description":"a"},{"deps":[0]},{"description":"b","deps":[0,1,5,"0"]}]})")});
  RunContext run = agent->new_run("p");
  auto next = Agent::plan(run);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_TRUE(std::holds_alternative<DispatchState>(*next));
  const auto tasks = ok(graph_->tasks());
  ASSERT_EQ(tasks.size(), 2u);
  // DependsOn edges run from the waiting task to the one it needs, so b is the source and a the
  // destination.
  const auto deps = ok(graph_->edges_from(tasks[1].first, std::nullopt, mem::EdgeKind::DependsOn));
  ASSERT_EQ(deps.size(), 1u);
  EXPECT_EQ(static_cast<std::uint64_t>(deps[0].dst), tasks[0].first);
  const Goal goal = *ok(graph_->get_goal(*run.goal));
  EXPECT_EQ(goal.prompt, "p");
  EXPECT_EQ(goal.constraints, Strings{"c"});
  ASSERT_TRUE(run.self_model);
}

// The readers forgive wrong types and fail only when the goal key cannot be found: a goal of 7 or
// of unparsable text gives an empty prompt, while a plan without the key, or one that is an array,
// is an error.
TEST(PlanReading, LenientGoalsTasksAndVerdicts) {
  const auto goal_of = [](std::string_view plan) { return read_plan_goal(json_of(plan)); };
  EXPECT_EQ(goal_of(R"({"goal":"not json"})")->prompt, "");
  EXPECT_EQ(goal_of(R"({"goal":{"prompt":"p","acceptance_criteria":"[\"x\",1]"}})")->acceptance_criteria,
            Strings{"x"});
  EXPECT_EQ(goal_of(R"({"goal":7})")->prompt, "");
  EXPECT_EQ(goal_of(R"({"tasks":[]})").error().message(), "agent: plan missing 'goal'");
  EXPECT_EQ(goal_of(R"([1])").error().message(), "agent: plan missing 'goal'");

  const auto deps_of = [](std::string_view plan) {
    const auto items = lenient_array(json_of(plan), "tasks");
    return items ? read_plan_tasks(*items) : std::vector<PlanTask>{};
  };
  // Only plain nonnegative integers that fit 64 bits survive. 1e2 is dropped although it equals
  // 100, and 18446744073709551616 is one above the largest value. The 3 stays even though the plan
  // has a single task: this reader does not check the range, so whoever stores the tasks must.
  EXPECT_EQ(deps_of(R"({"tasks":[{"description":"a","deps":[0,-1,1.5,"2",3,1e2,18446744073709551616]}]})")
                .at(0).deps,
            (std::vector<std::uint64_t>{0, 3}));
  EXPECT_EQ(deps_of(R"({"tasks":[{"description":"a","deps":"[4]"}]})").at(0).deps, std::vector<std::uint64_t>{4});
  EXPECT_EQ(deps_of(R"({"tasks":"[{\"description\":\"a\"}]"})").size(), 1u);
  EXPECT_TRUE(deps_of(R"({"tasks":3})").empty());

  const auto verdict_of = [](std::vector<llm::ToolCall> calls) { return read_verdict(calls); };
  // The call to another tool is skipped, and the first verdict call then decides. Its "yes" is not
  // a boolean, so there is no verdict at all, and the valid call after it is not consulted.
  EXPECT_FALSE(verdict_of({tool_call("other", R"({"satisfied":true})"), tool_call("verdict", R"({"satisfied":"yes"})"),
                           tool_call("verdict", R"({"satisfied":true})")}));
  const auto refused = verdict_of({tool_call("verdict", R"({"satisfied":false})")});
  // A negative verdict is a present value holding false. Callers must keep it apart from an absent
  // verdict, which the two judges treat in opposite ways.
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->satisfied);
  EXPECT_EQ(refused->reason, "");
}

}  // namespace
}  // namespace orvanta::ai::test
