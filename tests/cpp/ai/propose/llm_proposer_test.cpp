// The built-in LLM proposer: the requests it sends in tool mode and in
// plain-JSON mode, its propose and repair prompts, how it reads candidates
// out of a reply, and that the channel's error comes back unchanged. The
// channel is a real budget-guarded one over a scripted client.
#include "ai/propose/llm_proposer.h"

#include <gtest/gtest.h>

#include "ai/discovery/discovery_fixture.h"

namespace orvanta::ai::test {
namespace {

// Drives LlmProposer with canned replies and looks at both ends: the proposals it returns and the
// request the client recorded. channel() sets up agent, run and guarded channel, propose() or
// repair() then uses that channel, and sent() reads the single request back, so the calls go in
// that order. Prompts and schemas are compared word for word, so a change of wording in the
// proposer has to be made here too. The extraction test calls extract_candidates() directly, and
// the last test runs a whole discovery search through the proposer.
constexpr std::string_view kArtifactSchema = R"({"properties":{"n":{"type":"integer"}},"type":"object"})";

// Without elites the propose prompt still has its best-known line, with "[]" as the list.
ProposalContext proposer_context(std::vector<Elite> elites = {}) {
  return ProposalContext{Goal{"find a big clique", {}, {}, std::nullopt}, std::move(elites), "SYS"};
}

// Handles system and user messages; with any other kind std::get throws and the test fails.
std::string message_text(const llm::ChatMessage& message) {
  if (const auto* system = std::get_if<llm::ChatMessage::System>(&message.body)) return system->content;
  return std::get<llm::ChatMessage::User>(message.body).content;
}

class LlmProposerTest : public DiscoveryTest {
 protected:
  // A channel over a fresh agent whose client answers `script`.
  BudgetGuardedLlm channel(std::deque<llm::CompletionResponse> script, AgentBudget budget = {}) {
    agent_ = make_agent(std::move(script), {}, budget);
    // The run lives in the fixture, not in a local, so it still exists when the returned channel
    // is used.
    run_ = std::make_unique<RunContext>(agent_->new_run(""));
    return BudgetGuardedLlm(*run_, std::make_shared<LlmCallList>());
  }

  const llm::CompletionRequest& sent() {
    // EXPECT, not ASSERT: a fatal assertion returns without a value and does not compile in a
    // function that returns one.
    EXPECT_EQ(client_->requests.size(), 1u);
    return client_->requests.back();
  }

  std::unique_ptr<RunContext> run_;
};

// Compares artifacts as compact JSON text in reply order, so spacing in a reply does not matter.
std::vector<std::string> artifacts_text(const std::vector<Proposal>& proposals) {
  std::vector<std::string> texts;
  for (const Proposal& p : proposals) {
    // Holds for repair() and extract_candidates() as well: a repaired candidate has the same
    // origin as a first proposal.
    EXPECT_EQ(p.origin, "proposed");
    texts.push_back(llm::compact_json(p.artifact));
  }
  return texts;
}

TEST_F(LlmProposerTest, ToolModeRequest) {
  // The two arguments left out take their defaults, checked below: temperature 0.9 and tool mode.
  const LlmProposer proposer(std::nullopt, json_of(kArtifactSchema));
  // The prompt shows artifacts only, without id or score. Keys come out sorted, so {"b":2,"a":1}
  // is shown as {"a":1,"b":2}, and a default JsonValue is shown as null.
  const std::vector<Elite> elites = {Elite{7, json_of(R"({"b":2,"a":1})"), 0.5}, Elite{8, sql::JsonValue(), 0.1}};
  // Both calls count, even the one named "other", because the tool name is not checked. The text
  // "[3]" yields nothing, since text is not read when the reply has tool calls.
  auto proposed = proposer.propose(
      proposer_context(elites),
      channel({tool_reply({tool_call("propose", R"({"n":1})"), tool_call("other", R"({"n":2})")}, "[3]")}));
  ASSERT_TRUE(proposed.has_value()) << proposed.error().message();
  EXPECT_EQ(artifacts_text(*proposed), (std::vector<std::string>{R"({"n":1})", R"({"n":2})"}));

  const llm::CompletionRequest& request = sent();
  ASSERT_EQ(request.messages.size(), 2u);
  EXPECT_EQ(llm::role_text(request.messages[0]), "system");
  EXPECT_EQ(message_text(request.messages[0]), "SYS");
  EXPECT_EQ(llm::role_text(request.messages[1]), "user");
  EXPECT_EQ(message_text(request.messages[1]),
            "Goal: find a big clique\nBest-known artifacts (mutate or improve on these): "
            "[{\"a\":1,\"b\":2},null]\nCall the propose tool once per candidate artifact.");
  ASSERT_EQ(request.tools.size(), 1u);
  EXPECT_EQ(request.tools[0].name, "propose");
  EXPECT_EQ(request.tools[0].description,
            "Propose one candidate solution artifact for the external checker to score. Call once per "
            "candidate.");
  EXPECT_EQ(llm::compact_json(request.tools[0].input_schema), kArtifactSchema);
  EXPECT_EQ(request.tool_choice.kind, llm::ToolChoice::Kind::Any);
  EXPECT_EQ(request.temperature, 0.9f);
  EXPECT_FALSE(request.max_tokens.has_value());
  EXPECT_FALSE(request.output_schema.has_value());
  EXPECT_FALSE(request.effort.has_value());
  EXPECT_FALSE(request.seed.has_value());
  EXPECT_TRUE(request.stop.empty());
}

TEST_F(LlmProposerTest, PlainJsonModeRequest) {
  // In order: the token cap, the artifact schema, the temperature and the switch to plain JSON.
  const LlmProposer proposer(512, json_of(kArtifactSchema), 0.25f, true);
  ProposalContext context = proposer_context();
  context.system.clear();  // still sent
  auto proposed = proposer.propose(context, channel({text_reply(R"({"candidates":[{"n":1}]})")}));
  ASSERT_TRUE(proposed.has_value()) << proposed.error().message();
  EXPECT_EQ(artifacts_text(*proposed), std::vector<std::string>{R"({"n":1})"});

  const llm::CompletionRequest& request = sent();
  // An empty system prompt is not dropped, so the user message stays at index 1.
  ASSERT_EQ(request.messages.size(), 2u);
  EXPECT_EQ(message_text(request.messages[0]), "");
  EXPECT_EQ(message_text(request.messages[1]),
            "Goal: find a big clique\nBest-known artifacts (mutate or improve on these): []\n"
            "Immediately output candidate objects in the required JSON schema (an object with a "
            "\"candidates\" array). Use minimal reasoning: propose quick heuristic mutations. Do NOT "
            "attempt to verify or optimize your candidates - an external checker validates every one "
            "of them.");
  EXPECT_TRUE(request.tools.empty());
  EXPECT_EQ(request.tool_choice.kind, llm::ToolChoice::Kind::Auto);
  EXPECT_EQ(request.effort, llm::Effort::Low);
  ASSERT_TRUE(request.output_schema.has_value());
  // The artifact schema is nested as the item type of "candidates". Allowing no other key fits the
  // extraction, which unwraps an object only when "candidates" is its sole key.
  EXPECT_EQ(llm::compact_json(*request.output_schema),
            std::string(R"({"additionalProperties":false,"properties":{"candidates":{"items":)") +
                std::string(kArtifactSchema) + R"(,"type":"array"}},"required":["candidates"],"type":"object"})");
  EXPECT_EQ(request.max_tokens, 512u);
  EXPECT_EQ(request.temperature, 0.25f);
}

TEST_F(LlmProposerTest, RepairPromptsCarryTheRejectedArtifactAndReason) {
  // Written with spaces on purpose: the prompt must show it in compact form, {"x":[2,1]}.
  const RejectedCandidate rejected{"x must be sorted", json_of(R"({ "x" : [2, 1] })")};
  struct Case {
    bool plain_json;
    const char* tail;
  };
  const Case cases[] = {
      {false, "Fix the specific error and call the propose tool once with a corrected candidate."},
      {true,
       "Fix the specific error and immediately output corrected candidate objects in the required JSON "
       "schema. Do NOT re-verify your fix - the external checker re-validates every candidate."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain_json);
    const LlmProposer proposer(std::nullopt, json_of(R"({"type":"object"})"), 0.9f, c.plain_json);
    // The context holds the elite [1], yet the prompt expected below has no best-known line: a
    // repair shows only the goal, the rejected artifact and the reason.
    auto repaired = proposer.repair(proposer_context({Elite{1, json_of("[1]"), 1.0}}), rejected,
                                    channel({text_reply(R"([{"x":[1,2]}])")}));
    ASSERT_TRUE(repaired.has_value()) << repaired.error().message();
    EXPECT_EQ(artifacts_text(*repaired), std::vector<std::string>{R"({"x":[1,2]})"});
    const llm::CompletionRequest& request = sent();
    EXPECT_EQ(message_text(request.messages[1]),
              std::string("Goal: find a big clique\nThis candidate was REJECTED by the checker:\n"
                          "{\"x\":[2,1]}\nRejection reason: x must be sorted\n") +
                  c.tail);
    EXPECT_EQ(request.tools.size(), c.plain_json ? 0u : 1u);
    EXPECT_EQ(request.effort.has_value(), c.plain_json);
  }
}

// A top-level array gives one candidate per element. An object whose only key is "candidates" is
// unwrapped, and a value there that is not an array counts as one candidate, so 5 gives "5". Any
// other object is itself the candidate, even one that has "candidates" beside "note".
TEST(ExtractCandidates, ReadsTheFirstJsonGroupOfTheText) {
  struct Case {
    std::string content;
    std::vector<std::string> candidates;
  };
  // The group starts at the first bracket outside a string and ends where the depth is back at
  // zero; brackets and escaped quotes inside strings do not count. Only this group is tried:
  // {"a":} fails to parse and the later [1] is not looked at. In the "He said" case the stray
  // quote opens a string that swallows the brackets up to the next quote, and the rest falls into
  // another string, so no group is found.
  const Case cases[] = {
      {R"(Here you go: [{"n":1}, {"n":2}] and that is all.)", {R"({"n":1})", R"({"n":2})"}},
      {R"({"candidates":[1,2,3]})", {"1", "2", "3"}},
      {R"({"candidates":5})", {"5"}},
      {R"({"a":1,"b":2})", {R"({"a":1,"b":2})"}},
      {R"({"other":[1]})", {R"({"other":[1]})"}},
      {R"({"candidates":[1],"note":"x"})", {R"({"candidates":[1],"note":"x"})"}},
      {"[1, 2", {}},
      {R"({"a":} [1])", {}},
      {R"(He said "hi: [{"n":1}])", {}},
      {R"(x [{"s":"a]b"}] y)", {R"({"s":"a]b"})"}},
      {R"(["a\"]", 2])", {R"("a\"]")", "2"}},
      {"no JSON at all", {}},
      {"[}", {}},  // brackets are not matched by kind: the group "[}" does not parse
      {"\"5\"", {}},  // a bare string is no group
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const llm::CompletionResponse response{c.content, {}, llm::FinishReason::Stop, std::nullopt};
    EXPECT_EQ(artifacts_text(extract_candidates(response)), c.candidates);
  }
}

TEST_F(LlmProposerTest, TheChannelsErrorComesBackUnchanged) {
  const LlmProposer proposer(std::nullopt, json_of(R"({"type":"object"})"));
  // The channel gets a name here because the failure must be planted in its client after channel()
  // has set that up and before propose() uses it.
  BudgetGuardedLlm llm = channel({text_reply("[1]")});
  client_->failures.emplace(0, llm::LlmClientError::unsupported("tools are not supported"));
  auto failed = proposer.propose(proposer_context(), std::move(llm));
  ASSERT_FALSE(failed.has_value());
  ASSERT_NE(failed.error().llm_error(), nullptr);
  EXPECT_EQ(failed.error().message(), "llm request unsupported: tools are not supported");

  AgentBudget spent;
  // A cap of zero is used up before the first call, so the guard stops the repair without sending
  // anything. That is why an empty script is enough and the request list stays empty.
  spent.max_tokens = 0;
  auto stopped = proposer.repair(proposer_context(), RejectedCandidate{"r", json_of("{}")}, channel({}, spent));
  ASSERT_FALSE(stopped.has_value());
  ASSERT_NE(stopped.error().failure_text(), nullptr);
  EXPECT_EQ(*stopped.error().failure_text(), "budget exceeded: Tokens");
  EXPECT_TRUE(client_->requests.empty());
}

TEST_F(LlmProposerTest, DrivesADiscoverySearch) {
  operator_ = nullptr;
  AgentConfig config;
  config.verifier = verifier_;
  config.proposal_operator = std::make_shared<LlmProposer>(std::nullopt, json_of(R"({"type":"object"})"));
  // One reply for each of two rounds: the first proposes {"s":0.6}, the second has neither a tool
  // call nor a JSON group and so brings no candidates.
  agent_ = make_agent({tool_reply({tool_call("propose", R"({"s":0.6})")}), text_reply("nothing")}, config);
  ::testing::internal::CaptureStderr();
  auto report = agent_->run_discovery(discovery_goal());
  stderr_ = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->minted.size(), 1u);
  EXPECT_EQ(report->terminated_by(), "success");
  ASSERT_EQ(client_->requests.size(), 2u);
  // The second round shows the first round's artifact as an elite.
  EXPECT_NE(message_text(client_->requests[1].messages[1]).find(R"([{"s":0.6},{"s":0.6}])"), std::string::npos);
  // Here the agent builds the context, so the system message is the shipped proposer prompt and
  // not "SYS".
  EXPECT_EQ(message_text(client_->requests[1].messages[0]), default_prompt_text(PromptId::Proposer));
  EXPECT_NE(stderr_.find("[discovery] barren round 2: 0 candidates (finish=Stop, tool_calls=0, text head: nothing)"),
            std::string::npos)
      << stderr_;
}

}  // namespace
}  // namespace orvanta::ai::test
