// The records of a run: the defaults of the budget and the configuration, a
// fresh run context, and the report names of how a run ended.
#include "ai/run_context.h"

#include <gtest/gtest.h>

#include "ai/graph/belief_graph.h"
#include "ai/tools/tool_registry.h"
#include "llm/mock_client.h"

namespace orvanta::ai {
namespace {

// Compares default-constructed records with literal values, so whoever changes a default must
// change it here as well. A RunContext is then put together by hand, altered field by field and
// read back through usage(). The last two tests go from numeric enum codes to report names, so
// reordering an enum or renaming an entry fails here. No test sends a request to a model.
TEST(AgentConfig, Defaults) {
  const AgentConfig config;
  EXPECT_EQ(config.drift_bound, 5u);
  EXPECT_EQ(config.max_replans, 3u);
  EXPECT_EQ(config.max_tool_attempts, 3u);
  EXPECT_EQ(config.max_react_steps, 6u);
  EXPECT_EQ(config.max_repairs, 2u);
  EXPECT_EQ(config.recall_context_k, 5u);
  EXPECT_EQ(config.temperature, 0.0f);
  EXPECT_EQ(config.seed, std::optional<std::uint64_t>(1));
  // A prompt library without overrides: every prompt resolves to its shipped text.
  ASSERT_NE(config.prompts, nullptr);
  // The cast relies on prompt ids running from 0 to kPromptIdCount - 1 without gaps.
  for (std::size_t id = 0; id < kPromptIdCount; ++id) {
    EXPECT_EQ(config.prompts->override_of(static_cast<PromptId>(id)), nullptr);
  }

  // The agent's recall context: three kinds, no recency weight, nothing else set.
  const mem::RecallContext& context = config.recall_context;
  EXPECT_EQ(context.kinds, (std::vector<std::string>{"evidence", "fact", "reflection"}));
  // These four weights add up to 0.45 + 0.2 + 0.0 + 0.15 = 0.8, not to 1.
  EXPECT_EQ(context.weights.semantic, 0.45f);
  EXPECT_EQ(context.weights.keyword, 0.2f);
  EXPECT_EQ(context.weights.recency, 0.0f);
  EXPECT_EQ(context.weights.importance, 0.15f);
  EXPECT_FALSE(context.as_of_micros || context.graph_expand || context.payload_filter);
  // The general default keeps a recency weight.
  EXPECT_EQ(mem::FusionWeights{}.recency, 0.20f);
}

TEST(AgentBudget, Defaults) {
  const AgentBudget budget;
  EXPECT_EQ(budget.max_steps, 50u);
  EXPECT_EQ(budget.max_tokens, 1'000'000u);
  EXPECT_EQ(budget.max_wall_secs, 600u);
  // No cost cap is an absent value, not zero; a cap of zero would be a limit of its own.
  EXPECT_FALSE(budget.max_cost_usd.has_value());
  EXPECT_EQ(budget.max_proposals, 100'000u);
  EXPECT_EQ(budget.max_checker_calls, 1'000'000u);
}

TEST(RunContext, StartsFreshWithUsageKnownAtZero) {
  const ToolRegistry tools;
  const AgentBudget budget;
  const AgentConfig config;
  auto client = std::make_shared<llm::MockClient>(std::deque<llm::CompletionResponse>{});
  BeliefGraph graph(nullptr, "agent");  // held, never used here
  // The run refers to this very graph and tool registry, as the address checks below show, so both
  // are declared before it and outlive it.
  RunContext run("find the answer", client, graph, tools, budget, config);
  // An optional holding 0 means known usage of nothing; an empty one means the usage is unknown.
  EXPECT_EQ(run.tokens_used, std::optional<std::uint64_t>(0));
  EXPECT_EQ(run.cost_usd, std::optional<double>(0.0));
  EXPECT_EQ(run.elapsed_secs, 0u);
  EXPECT_EQ(run.steps + run.proposals + run.checker_calls + run.drift_count + run.replans, 0u);
  EXPECT_FALSE(run.goal || run.self_model || run.replan_requested);
  EXPECT_EQ(run.prompt, "find the answer");
  EXPECT_EQ(run.llm.get(), client.get());
  EXPECT_EQ(&run.graph, &graph);
  EXPECT_EQ(&run.tools, &tools);
  EXPECT_EQ(run.config.prompts, config.prompts);

  // Unknown tokens must reach the report as absent, not as 0, while the cost stays known: the two
  // are tracked apart.
  run.tokens_used = std::nullopt;
  run.cost_usd = 0.25;
  run.steps = 3;
  run.checker_calls = 7;
  run.refresh_elapsed();
  const RunUsage usage = run.usage();
  EXPECT_FALSE(usage.tokens_used.has_value());
  EXPECT_EQ(usage.cost_usd, std::optional<double>(0.25));
  // Still 0 after the refresh, because time is counted in whole seconds and the test takes less
  // than one.
  EXPECT_EQ(usage.elapsed_secs, 0u);
  // Steps, proposals and checker calls hold different values, 3, 0 and 7, so a mix-up between them
  // in usage() would show.
  EXPECT_EQ(usage.steps, 3u);
  EXPECT_EQ(usage.proposals, 0u);
  EXPECT_EQ(usage.checker_calls, 7u);
}

// Code 4 stands in the table twice: the flag given to usage_unavailable() picks the cost name when
// true and the token name when false, so the code alone does not settle the name.
TEST(TerminationReason, ReportNamesByCode) {
  using Code = TerminationReason::Code;
  struct Case {
    TerminationReason reason;
    int code;
    const char* name;
  };
  const Case cases[] = {
      {{Code::Success}, 0, "success"},
      {{Code::Incomplete}, 1, "incomplete"},
      {{Code::DriftExceeded}, 2, "drift_exceeded"},
      {{Code::BudgetExceeded}, 3, "budget_exceeded"},
      {TerminationReason::usage_unavailable(false), 4, "token_usage_unavailable"},
      {TerminationReason::usage_unavailable(true), 4, "cost_usage_unavailable"},
      {{Code::InvalidCostLimit}, 5, "invalid_cost_limit"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(c.reason.code), c.code) << c.name;
    EXPECT_EQ(c.reason.name(), c.name);
  }
}

TEST(BudgetCap, ReportNamesByCode) {
  // The position in this array is the numeric value of the cap, so code 3 must give "cost"; the
  // array and the loop bound of 6 go together.
  const char* names[] = {"steps", "tokens", "wall", "cost", "proposals", "checker_calls"};
  for (int code = 0; code < 6; ++code)
    EXPECT_EQ(budget_cap_name(static_cast<BudgetCap>(code)), names[code]);
}

}  // namespace
}  // namespace orvanta::ai
