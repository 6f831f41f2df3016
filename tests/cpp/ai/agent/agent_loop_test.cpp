// Whole cognition-loop runs with a scripted model: the planner's request,
// the state sequences of the main scenarios with their reports and stored
// atoms, and replay of a recorded run.
#include <gtest/gtest.h>

#include "ai/agent/plan_reading.h"
#include "ai/agent_fixture.h"
#include "ai/model_calls/prompt_library.h"
#include "ai/model_calls/replay_client.h"
#include "llm/request_fingerprint.h"

namespace orvanta::ai::test {
namespace {

using Strings = std::vector<std::string>;

// Task b depends on a, which fixes the order of the two task turns and so the order in which
// scripted replies are used.
constexpr std::string_view kTwoTaskPlan =
    R"({"goal":{"prompt":"p"},"tasks":[{"description":"a"},{"description":"b","deps":[0]}]})";

TEST_F(AgentTest, PlannerRequestIsExactlyTheForcedSubmitPlanCall) {
  auto agent = make_agent({text_reply("no plan")});
  // A plain text reply ends the run after the planner call, which leaves exactly one request to
  // compare. The run still returns a report and no error.
  ASSERT_TRUE(agent->run("build it"));
  ASSERT_EQ(client_->requests.size(), 1u);

  llm::CompletionRequest expected;
  const std::string planner(default_prompt_text(PromptId::Planner));
  // The length pins the stored prompt text, because `expected` is built from the same text and
  // could not notice a change to it.
  EXPECT_EQ(planner.size(), 533u);
  expected.messages = {llm::ChatMessage::system(planner), llm::ChatMessage::user("build it")};
  expected.tools = {llm::ToolSpec{
      "submit_plan", "Submit the goal and the ordered subtasks.",
      json_of(R"({"properties":{"goal":{"properties":{"acceptance_criteria":{"items":{"type":"string"},"type":"array"},"constraints":{"items":{"type":"string"},"type":"array"},"prompt":{"type":"string"}},"type":"object"},"tasks":{"items":{"properties":{"deps":{"items":{"type":"integer"},"type":"array"},"description":{"type":"string"}},"type":"object"},"type":"array"}},"required":["goal","tasks"],"type":"object"})")}};
  expected.tool_choice = llm::ToolChoice::tool("submit_plan");
  expected.temperature = 0.0f;
  expected.seed = 1;
  // Comparing the canonical JSON covers the whole request at once, including the temperature, the
  // seed and the forced tool choice.
  EXPECT_EQ(llm::canonical_request_json(client_->requests[0]), llm::canonical_request_json(expected));
}

TEST_F(AgentTest, HappyPathRunsEveryStateOnceAndReports) {
  auto agent = make_agent({plan_reply(kTwoTaskPlan), text_reply("A"), text_reply("B")});
  auto report = agent->run("p");
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->terminated_by(), "success");
  // Seven steps: Plan, Dispatch and Observe for each of two tasks, then a Dispatch that finds
  // nothing left, and Converge.
  EXPECT_EQ(report->steps, 7u);
  // The answer of the last task is the final answer; "A" survives only as evidence.
  EXPECT_EQ(report->final_answer, "B");
  EXPECT_EQ(report->tasks_done, 2u);
  EXPECT_FALSE(report->budget_exceeded());
  EXPECT_TRUE(report->chain_valid);
  EXPECT_EQ(client_->requests.size(), 3u);
  ASSERT_TRUE(report->goal);
  EXPECT_EQ(goal_status(*report->goal), GoalStatus::Achieved);

  const auto tasks = ok(graph_->tasks());
  ASSERT_EQ(tasks.size(), 2u);
  // The audit has one entry per observation and one for the convergence, in the order they
  // happened. Planning and dispatching add none.
  Strings audit;
  for (const auto& atom : atoms_of_kind("audit")) audit.push_back(atom.text);
  EXPECT_EQ(audit, (Strings{"observe_task_" + std::to_string(tasks[0].first),
                            "observe_task_" + std::to_string(tasks[1].first),
                            "converge_goal_" + std::to_string(*report->goal)}));
  // One trace per model call: the planner and two task turns. With no acceptance criteria,
  // convergence needs no critic call.
  EXPECT_EQ(count("llm_trace"), 3u);

  // A task turn: goal line, recalled evidence of earlier turns, the subtask
  // last; nothing to recall yet for the first.
  EXPECT_EQ(client_->user_text(1), "Goal: p\nCurrent subtask: a");
  EXPECT_EQ(client_->user_text(2), "Goal: p\nRelevant context:\n- A\nCurrent subtask: b");
}

TEST_F(AgentTest, NoRecallContextMeansNoContextBlock) {
  AgentConfig config;
  config.recall_context_k = 0;
  auto agent = make_agent({plan_reply(kTwoTaskPlan), text_reply("A"), text_reply("B")}, config);
  ASSERT_TRUE(agent->run("p"));
  EXPECT_EQ(client_->user_text(1), "Goal: p\nCurrent subtask: a");
}

// `states` lists the state names with the final Done, while `configure` changes a default
// configuration just before the agents are built.
struct Scenario {
  const char* name;
  std::deque<llm::CompletionResponse> script;
  std::function<void(AgentConfig&)> configure;
  Strings states;
  std::string_view reason;
};

std::string_view single_task_plan() {
  return R"({"goal":{"prompt":"p"},"tasks":[{"description":"a"}]})";
}

TEST_F(AgentTest, ScenarioTableOfStateSequences) {
  const auto none = [](AgentConfig&) {};
  // A second Plan uses no scripted reply, since the region already has tasks; the script therefore
  // goes from the reflection straight to the next answer. Replan asks for its reflection even when
  // max_replans is 0 and only then ends the run. With a drift bound of 0 the one violation is
  // already too much, yet the run stops only at the next passing observation. In the last row the
  // first rejected convergence uses up the single replan, and the second ends the run.
  const std::vector<Scenario> scenarios = {
      {"happy path", {plan_reply(kTwoTaskPlan), text_reply("A"), text_reply("B")}, none,
       {"Plan", "Dispatch", "Observe", "Dispatch", "Observe", "Dispatch", "Converge", "Done"}, "success"},
      {"text-only planner reply", {text_reply("no")}, none, {"Plan", "Done"}, "incomplete"},
      {"other tool instead of submit_plan", {tool_reply({tool_call("other")})}, none, {"Plan", "Done"}, "incomplete"},
      {"empty task list", {plan_reply(R"({"goal":{"prompt":"p"},"tasks":[]})")}, none, {"Plan", "Done"}, "incomplete"},
      {"one react step then an answer",
       {plan_reply(single_task_plan()), tool_reply({tool_call("t")}, "thinking"), text_reply("A")}, none,
       {"Plan", "Dispatch", "Act", "Observe", "Reason", "Observe", "Dispatch", "Converge", "Done"}, "success"},
      {"react budget of one turn",
       {plan_reply(single_task_plan()), tool_reply({tool_call("t")}), text_reply("reflect")},
       [](AgentConfig& c) { c.max_react_steps = 1; c.max_replans = 0; },
       {"Plan", "Dispatch", "Act", "Observe", "Replan", "Done"}, "incomplete"},
      {"unknown tool is a violation then retried",
       {plan_reply(single_task_plan()), tool_reply({tool_call("nope")}), text_reply("reflect"), text_reply("A")}, none,
       {"Plan", "Dispatch", "Act", "Observe", "Replan", "Plan", "Dispatch", "Observe", "Dispatch", "Converge", "Done"},
       "success"},
      {"no replans left at the first trigger",
       {plan_reply(single_task_plan()), tool_reply({tool_call("nope")}), text_reply("reflect")},
       [](AgentConfig& c) { c.max_replans = 0; }, {"Plan", "Dispatch", "Act", "Observe", "Replan", "Done"},
       "incomplete"},
      {"drift bound 0 ends at the next passing observation",
       {plan_reply(single_task_plan()), tool_reply({tool_call("nope")}), text_reply("reflect"), text_reply("A")},
       [](AgentConfig& c) { c.drift_bound = 0; },
       {"Plan", "Dispatch", "Act", "Observe", "Replan", "Plan", "Dispatch", "Observe", "Done"}, "drift_exceeded"},
      {"request_replan keeps the task and replans at the next dispatch",
       {plan_reply(single_task_plan()), tool_reply({tool_call("request_replan")}), text_reply("reflect"),
        text_reply("A")},
       none,
       {"Plan", "Dispatch", "Act", "Observe", "Dispatch", "Replan", "Plan", "Dispatch", "Observe", "Dispatch",
        "Converge", "Done"},
       "success"},
      {"rejected convergence loops until replans run out",
       {plan_reply(R"({"goal":{"prompt":"p","acceptance_criteria":["c1"]},"tasks":[{"description":"a"}]})"),
        text_reply("A"), verdict_reply(false), verdict_reply(false)},
       [](AgentConfig& c) { c.max_replans = 1; },
       {"Plan", "Dispatch", "Observe", "Dispatch", "Converge", "Plan", "Dispatch", "Converge", "Done"},
       "incomplete"},
  };
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    const Scenario& s = scenarios[i];
    SCOPED_TRACE(s.name);
    AgentConfig config;
    s.configure(config);
    // By hand, for the state names; then through the driver, for the report.
    add_region("h" + std::to_string(i));
    add_tool("t");
    // The script is passed by copy to this agent and again to the driven one, and the two regions
    // are separate. Tasks left by the first run would otherwise make the second skip its planner
    // call.
    auto by_hand = make_agent(s.script, config, {}, "h" + std::to_string(i));
    RunContext run = by_hand->new_run("p");
    EXPECT_EQ(step_names(run), s.states);

    add_region("r" + std::to_string(i));
    add_tool("t");
    auto driven = make_agent(s.script, config, {}, "r" + std::to_string(i));
    auto report = driven->run("p");
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->terminated_by(), s.reason);
    // Done is listed as a state but is not a step: the happy path has 8 names and 7 steps.
    EXPECT_EQ(report->steps, s.states.size() - 1);
    EXPECT_TRUE(report->chain_valid);
    // Runs that end in planning have no goal to look at. Otherwise drift abandons the goal, while
    // running out of replans leaves it Active.
    if (report->goal && s.reason != "success") {
      EXPECT_EQ(ok(driven->graph().get_goal_status(*report->goal)),
                s.reason == "drift_exceeded" ? GoalStatus::Abandoned : GoalStatus::Active);
    }
  }
}

// One unknown tool call leaves three marks: its error text as evidence under the tool's name, a
// violation in the audit trail, and a reflection atom. The run still succeeds, because the task is
// tried again.
TEST_F(AgentTest, UnknownToolBecomesEvidenceAViolationAndAReflection) {
  auto agent = make_agent({plan_reply(single_task_plan()), tool_reply({tool_call("nope")}, "aside"),
                           text_reply("rethink"), text_reply("A")});
  auto report = agent->run("p");
  ASSERT_TRUE(report) << report.error().message();
  Strings evidence;
  for (const auto& [source, content] : ok(graph_->evidence_for_goal(*report->goal))) {
    evidence.push_back(source + "=" + content);
  }
  // The text beside the tool call is never evidence.
  EXPECT_EQ(evidence, (Strings{"nope=tool error: unknown tool: nope", "answer=A"}));
  const auto task = ok(graph_->tasks()).at(0).first;
  // Request 2 is the reflection, after the planner call and the tool turn, and it quotes the
  // trigger with the id of the task.
  EXPECT_EQ(client_->user_text(2),
            "Situation: CoInstViolation(" + std::to_string(task) + "). How should the plan adapt?");
  const auto reflections = atoms_of_kind("reflection");
  ASSERT_EQ(reflections.size(), 1u);
  EXPECT_NE(stored_payload(static_cast<std::uint64_t>(reflections[0].id)).find("\"confidence\":0.5"),
            std::string::npos);
  const auto checks = ok(graph_->export_audit_trail());
  ASSERT_FALSE(checks.empty());
  // The violation is the first check in the trail; the passing observation of the retry comes
  // after it.
  EXPECT_EQ(checks[0].verdict, CheckVerdict::Violation);
}

// A repeated call could repeat its effect, so a failed tool is tried again only if it can neither
// write nor execute.
TEST_F(AgentTest, RetriesOnlyToolsWithoutSideEffects) {
  struct Case {
    const char* name;
    ToolPermissions permissions;
    std::uint32_t max_tool_attempts;
    int calls;
  };
  // The read-only tool uses all 3 attempts, and a limit of 0 still allows one. Write and exec
  // permissions each cut the 3 down to 1. mem_remember has no permissions set and is held to one
  // call by its name.
  const std::vector<Case> cases = {
      {"read-only", {}, 3, 3},
      {"attempts 0 acts as 1", {}, 0, 1},
      {"write path", write_permission(), 3, 1},
      {"exec", exec_permission(), 3, 1},
      {"mem_remember", {}, 3, 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.name) == "mem_remember" ? "mem_remember" : "flaky";
    // With 100 failures to give, the tool cannot succeed within any limit used here, so the
    // counter shows the retry rule and nothing else.
    auto calls = add_tool(name, c.permissions, /*failures=*/100);
    AgentConfig config;
    config.max_tool_attempts = c.max_tool_attempts;
    // One react turn and no replans mean that the model asks for the tool once, so all the counted
    // calls come from retries inside that single turn.
    config.max_react_steps = 1;
    config.max_replans = 0;
    add_region("x" + std::to_string(i));
    auto agent = make_agent({plan_reply(single_task_plan()), tool_reply({tool_call(name)}), text_reply("r")},
                            config, {}, "x" + std::to_string(i));
    auto report = agent->run("p");
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(calls->load(), c.calls);
    const auto task = ok(agent->graph().tasks()).at(0).second;
    EXPECT_EQ(task.status, TaskStatus::Failed);  // no replan left to reset it
    EXPECT_EQ(task.last_error, "tool call failed after retries; react budget exhausted");
    // Task attempts count failures of the whole task: three tool calls still make one attempt.
    EXPECT_EQ(task.attempts, 1u);
  }
}

// The tool succeeds here, so the stored error names the loop limit. Together with the test above
// this keeps the two causes apart for whoever reads last_error.
TEST_F(AgentTest, ReactBudgetWithoutToolFailureNamesTheInnerLoop) {
  AgentConfig config;
  config.max_react_steps = 1;
  config.max_replans = 0;
  add_tool("t");
  auto agent = make_agent({plan_reply(single_task_plan()), tool_reply({tool_call("t")}), text_reply("r")}, config);
  ASSERT_TRUE(agent->run("p"));
  const Task task = ok(graph_->tasks()).at(0).second;
  EXPECT_EQ(task.status, TaskStatus::Failed);
  EXPECT_EQ(task.last_error, "react inner loop exceeded max_react_steps");
}

// An empty reply without tool calls still finishes the task, so an empty final answer must not be
// read as an unfinished run; tasks_done tells the two apart.
TEST_F(AgentTest, EmptyFinalReplyIsAnEmptyAnswer) {
  auto agent = make_agent({plan_reply(single_task_plan()), text_reply("")});
  auto report = agent->run("p");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->final_answer, "");
  EXPECT_EQ(report->tasks_done, 1u);
}

// A region that already has tasks goes to Dispatch without a planner call. The old goal in the
// graph is not taken over, so run.goal stays empty and Observe fails because it needs one.
TEST_F(AgentTest, RegionWithTasksSkipsPlanningAndObservingFailsWithoutGoal) {
  const auto goal = ok(graph_->add_goal(Goal{"old", {}, {}, std::nullopt}));
  ok(graph_->add_task(Task{"left over", TaskStatus::Pending, 0, std::nullopt}, {}, goal));
  auto agent = make_agent({text_reply("x")});
  RunContext run = agent->new_run("p");
  // The failing step adds its message as the last entry, and no Done follows.
  EXPECT_EQ(step_names(run), (Strings{"Plan", "Dispatch", "Observe", "error: agent: observe before goal"}));
  EXPECT_EQ(client_->requests.size(), 1u);  // the task turn only: no planner call
  EXPECT_FALSE(run.goal);
}

TEST_F(AgentTest, ReplayOfARecordedRunGivesTheSameReport) {
  auto recorded = make_agent({plan_reply(kTwoTaskPlan), text_reply("A"), text_reply("B")});
  auto first = recorded->run("p");
  ASSERT_TRUE(first);
  // The client is built from the stored traces, so the recorded run has to be finished before this
  // point.
  auto replay = ReplayClient::from_graph(*graph_);
  ASSERT_TRUE(replay);

  // The second run needs an empty region: in the recorded one the existing tasks would make Plan
  // skip its model call, and the steps would differ.
  add_region("r2");
  Agent again(memory_, "r2", *replay, ToolRegistry(), {}, {});
  auto second = again.run("p");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->terminated_by(), first->terminated_by());
  EXPECT_EQ(second->final_answer, first->final_answer);
  EXPECT_EQ(second->tasks_done, first->tasks_done);
  EXPECT_EQ(second->steps, first->steps);
  // No misses means that each request of the second run found its recorded answer, so the equal
  // reports come from the replay.
  EXPECT_EQ((*replay)->misses(), 0u);
}

}  // namespace
}  // namespace orvanta::ai::test
