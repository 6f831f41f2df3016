// The budget-guarded model channel: its checks before and after a call,
// what it records, how it charges its own usage copy, and that the run ends
// up with the same usage once the search records the calls.
#include "ai/discovery/budget_guarded_llm.h"

#include <gtest/gtest.h>

#include "ai/discovery/discovery_fixture.h"

namespace orvanta::ai::test {
namespace {

// Drives the guarded channel with scripted replies and failures, first directly and then from
// inside a discovery run. A call passes a budget check, reaches the client, is recorded, and is
// charged to the channel's own usage, after which the budget is checked again. The tests tell a
// refusal before the call from a stop after it by whether the client saw a request. The last test
// checks that the run's totals catch up with the channel's.
llm::CompletionRequest channel_request() {
  llm::CompletionRequest request;
  request.messages.push_back(llm::ChatMessage::user("propose"));
  return request;
}

// Unlike text_reply, which always attaches the scripted usage, this lets a case leave usage out
// altogether.
llm::CompletionResponse reply_with_usage(std::optional<llm::Usage> usage) {
  return {"[]", {}, llm::FinishReason::Stop, usage};
}

class GuardedChannel : public DiscoveryTest {};

TEST_F(GuardedChannel, ChecksRecordsAndCharges) {
  const llm::Usage no_cost{10, 5, std::nullopt};
  struct Case {
    const char* name;
    AgentBudget budget;
    // Null means the count is unknown, which is not the same as zero: the channel refuses to call
    // at all.
    std::optional<std::uint64_t> start_tokens;
    std::optional<llm::Usage> reply_usage;    // the scripted reply's usage
    // When set, the scripted reply is never consumed, so reply_usage has no effect in that row.
    std::optional<llm::LlmClientError> fails;  // the client fails the call instead
    const char* stop;                          // the stop text, or null: the outcome comes back
    std::size_t records;                       // calls recorded
    std::optional<std::uint64_t> tokens_after;
  };
  AgentBudget at_tokens;
  at_tokens.max_tokens = 100;
  AgentBudget crossing;
  crossing.max_tokens = 110;
  AgentBudget cost_cap;
  cost_cap.max_cost_usd = 1.0;
  AgentBudget zero_cost;
  zero_cost.max_cost_usd = 0.0;
  AgentBudget minus_zero_cost;
  // Negative zero compares equal to zero, so it is expected to count as a spent budget and not as
  // a negative, invalid cap.
  minus_zero_cost.max_cost_usd = -0.0;
  AgentBudget bad_cost;
  // Comparisons such as used >= NaN are false, so a cap like this would never trip by itself; the
  // expected result is a refusal before the call.
  bad_cost.max_cost_usd = std::numeric_limits<double>::quiet_NaN();
  AgentBudget no_wall;
  no_wall.max_wall_secs = 0;
  // Scripted usage is 10 + 5 = 15 tokens. Starting at 100 with a cap of 100 stops before the call,
  // since reaching the cap is enough: 0 records. Starting at 100 with a cap of 110 lets the call
  // through, then 115 stops it: 1 record, and the tokens stay charged. Of the client failures,
  // only the unsupported one leaves usage known and returns its own error; the others turn usage
  // unknown, and that stop text replaces the client's error.
  const Case cases[] = {
      {"tokens already at the cap", at_tokens, 100, scripted_usage(), {}, "budget exceeded: Tokens", 0, 100},
      {"tokens unknown before", {}, std::nullopt, scripted_usage(), {},
       "token usage is unavailable; the token budget cannot be checked", 0, std::nullopt},
      {"reply without usage", {}, 0, std::nullopt, {},
       "token usage is unavailable; the token budget cannot be checked", 1, std::nullopt},
      {"usage crosses the cap", crossing, 100, scripted_usage(), {}, "budget exceeded: Tokens", 1, 115},
      {"cost cap, usage without cost", cost_cap, 0, no_cost, {},
       "cost is unavailable; the cost budget cannot be checked", 1, 15},
      {"no cost cap, usage without cost", {}, 0, no_cost, {}, nullptr, 1, 15},
      {"cost cap 0.0", zero_cost, 0, scripted_usage(), {}, "budget exceeded: Cost", 0, 0},
      {"cost cap -0.0", minus_zero_cost, 0, scripted_usage(), {}, "budget exceeded: Cost", 0, 0},
      {"cost cap NaN", bad_cost, 0, scripted_usage(), {}, "max_cost_usd must be finite and nonnegative", 0, 0},
      {"wall cap 0", no_wall, 0, scripted_usage(), {}, "budget exceeded: Wall", 0, 0},
      {"unsupported keeps usage", {}, 0, {}, llm::LlmClientError::unsupported("no tools"), nullptr, 1, 0},
      {"http makes usage unknown", {}, 0, {}, llm::LlmClientError::http(503, "busy", std::nullopt),
       "token usage is unavailable; the token budget cannot be checked", 1, std::nullopt},
      {"transport makes usage unknown", {}, 0, {}, llm::LlmClientError::transport("reset"),
       "token usage is unavailable; the token budget cannot be checked", 1, std::nullopt},
      {"backend makes usage unknown", {}, 0, {}, llm::LlmClientError::backend("odd"),
       "token usage is unavailable; the token budget cannot be checked", 1, std::nullopt},
      {"a plain call", {}, 0, scripted_usage(), {}, nullptr, 1, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent_ = make_agent({reply_with_usage(c.reply_usage)}, discovery_config(), c.budget);
    // Key 0 fails the first call. The client logs a request before it looks up a failure, so a
    // failed call still counts in requests.
    if (c.fails) client_->failures.emplace(0, *c.fails);
    RunContext run = agent_->new_run("");
    // Set before the channel is built, so that the channel's copy of the usage starts from this
    // figure.
    run.tokens_used = c.start_tokens;
    auto records = std::make_shared<LlmCallList>();
    BudgetGuardedLlm channel(run, records);
    auto outcome = channel.budget_guarded_complete(channel_request());

    // The stop text is tested first because the http, transport and backend rows set both stop and
    // fails, and there the stop wins.
    if (c.stop != nullptr) {
      ASSERT_FALSE(outcome.has_value());
      ASSERT_NE(outcome.error().failure_text(), nullptr) << outcome.error().message();
      EXPECT_EQ(*outcome.error().failure_text(), c.stop);
      EXPECT_EQ(outcome.error().message(), std::string("proposal operator failed: ") + c.stop);
    } else if (c.fails) {
      ASSERT_FALSE(outcome.has_value());
      ASSERT_NE(outcome.error().llm_error(), nullptr);
      EXPECT_EQ(outcome.error().message(), c.fails->display());
    } else {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
      EXPECT_EQ(outcome->content, "[]");
    }
    // Both counts must agree: a call refused beforehand leaves neither a request nor a record, and
    // a failed one leaves both.
    EXPECT_EQ(client_->requests.size(), c.records);
    EXPECT_EQ(records->size(), c.records);
    EXPECT_EQ(channel.usage().tokens_used, c.tokens_after);
    // The run itself is never charged by the channel.
    EXPECT_EQ(run.tokens_used, c.start_tokens);
  }
}

TEST_F(GuardedChannel, RefusesAgainOnceStoppedAndPassesTheRequestUnchanged) {
  AgentBudget budget;
  budget.max_tokens = 20;
  // Two replies are enough for three calls, because the third must not reach the client.
  agent_ = make_agent({text_reply("a"), text_reply("b")}, discovery_config(), budget);
  RunContext run = agent_->new_run("");
  auto records = std::make_shared<LlmCallList>();
  BudgetGuardedLlm channel(run, records);
  llm::CompletionRequest request = channel_request();
  request.max_tokens = 64;
  request.temperature = 0.5f;
  EXPECT_TRUE(channel.budget_guarded_complete(request).has_value());  // 15 of 20
  EXPECT_FALSE(channel.budget_guarded_complete(request).has_value());  // 30: over
  EXPECT_FALSE(channel.budget_guarded_complete(request).has_value());  // refused before the call
  EXPECT_EQ(client_->requests.size(), 2u);
  // The call that went over the cap is still recorded, although its caller got an error.
  ASSERT_EQ(records->size(), 2u);
  // The channel neither sets the run's temperature nor its seed.
  EXPECT_EQ(client_->requests[0].temperature, 0.5f);
  EXPECT_FALSE(client_->requests[0].seed.has_value());
  EXPECT_EQ(client_->requests[0].max_tokens, 64u);
}

TEST_F(GuardedChannel, TheRunEndsWithTheChannelsUsage) {
  std::optional<std::uint64_t> channel_tokens;
  std::optional<double> channel_cost;
  // The hook saves the channel's usage after its three calls, to be compared with the run's once
  // the search is over.
  operator_->on_propose = [&](const ProposalContext&, BudgetGuardedLlm& llm)
      -> Result<std::vector<Proposal>, ProposalError> {
    for (int i = 0; i < 3; ++i) ORV_CHECK(llm.budget_guarded_complete(channel_request()));
    channel_tokens = llm.usage().tokens_used;
    channel_cost = llm.usage().cost_usd;
    return std::vector<Proposal>{};
  };
  agent_ = make_agent({text_reply("1"), text_reply("2"), text_reply("3")}, discovery_config());
  RunContext run = agent_->new_run("");
  ::testing::internal::CaptureStderr();
  auto report = Agent::run_discovery(run, discovery_goal());
  // Fetched before the assertion below, which may return early and would otherwise leave stderr
  // captured.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(report.has_value()) << report.error().message();
  // Three calls of 15 tokens. The run must show 45 as well; charging the calls twice would give
  // 90.
  EXPECT_EQ(channel_tokens, 45u);
  EXPECT_EQ(run.tokens_used, channel_tokens);
  ASSERT_TRUE(run.cost_usd.has_value());
  EXPECT_DOUBLE_EQ(*run.cost_usd, *channel_cost);
  // One trace atom is stored per call, even though the round produced no proposals.
  EXPECT_EQ(count("llm_trace"), 3u);
  // The quoted text is the reply to the last of the three calls, "3", not the first.
  EXPECT_NE(err.find("[discovery] barren round 1: 0 candidates (finish=Stop, tool_calls=0, text head: 3)\n"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace orvanta::ai::test
