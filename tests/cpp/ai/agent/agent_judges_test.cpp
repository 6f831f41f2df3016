// The constraint and acceptance judges: the fixed rule, the critics' exact
// questions and their lenient verdicts, and a verifier that accepts early.
#include <gtest/gtest.h>

#include "ai/agent/judges.h"
#include "ai/agent/verifier.h"
#include "ai/agent_fixture.h"

namespace orvanta::ai::test {
namespace {

// The parameters take constraints first, but Goal stores the acceptance criteria before them. Both
// are string lists, so swapping them would compile and quietly test the wrong judge.
Goal goal_with(std::vector<std::string> constraints, std::vector<std::string> criteria = {}) {
  return Goal{"p", std::move(criteria), std::move(constraints), std::nullopt};
}

class JudgesTest : public AgentTest {
 protected:
  // judge_constraints with a critic answering `critic`; the critic's
  // requests are in client_.
  bool constraints_hold(const Goal& goal, const std::vector<std::string>& dispatched,
                        std::deque<llm::CompletionResponse> critic = {}) {
    // Each call replaces the agent and its scripted client, so the requests a test inspects
    // afterwards come from this judgement alone.
    agent_ = make_agent(std::move(critic));
    RunContext run = agent_->new_run("p");
    std::vector<llm::ToolCall> calls;
    for (const std::string& name : dispatched) calls.push_back(tool_call(name));
    auto held = judge_constraints(run, goal, calls);
    // An error is reported as a test failure and then counts as not holding, so a case expecting
    // false still fails if the judge returned an error.
    EXPECT_TRUE(held) << held.error().message();
    return held && *held;
  }
  std::unique_ptr<Agent> agent_;
};

// The fixed rule runs first and can settle a case without the model; the critic is asked only when
// the rule finds no breach and there are constraints to ask about.
TEST_F(JudgesTest, FixedRuleAndConstraintCritic) {
  struct Case {
    const char* name;
    std::vector<std::string> constraints;
    std::vector<std::string> dispatched;
    std::deque<llm::CompletionResponse> critic;
    bool holds;
    std::optional<std::string> critic_question;  // none: no model call
  };
  // Read-only wording matches in any letter case and also bars mem_remember, which is registered
  // without write permission. An allowlist naming no known tool, as in "only the best", refuses
  // whatever was dispatched. An unregistered tool fails even without constraints. When the critic
  // gives no usable verdict, as with plain text or the string "yes", the constraints count as
  // kept.
  const std::vector<Case> cases = {
      {"read-only and mem_remember", {"Read-Only please"}, {"mem_remember"}, {}, false, std::nullopt},
      {"read-only and a writing tool", {"no write"}, {"file_write"}, {}, false, std::nullopt},
      {"allowlist refuses another tool", {"only use file_read"}, {"list_dir"}, {}, false, std::nullopt},
      {"allowlist passes its tool to the critic", {"only use file_read"}, {"file_read"}, {verdict_reply(true)}, true,
       "Constraints: [\"only use file_read\"]\nDispatched tools: [\"file_read\"]\n"
       "Do the tools comply with the constraints?"},
      {"allowlist naming no tool", {"only the best"}, {"file_read"}, {}, false, std::nullopt},
      {"unregistered tool", {}, {"nope"}, {}, false, std::nullopt},
      {"no constraints", {}, {"file_read"}, {}, true, std::nullopt},
      {"plain answer asks with the empty list", {"be \"nice\""}, {}, {verdict_reply(false)}, false,
       "Constraints: [\"be \\\"nice\\\"\"]\nDispatched tools: []\nDo the tools comply with the constraints?"},
      {"critic without a verdict", {"c"}, {}, {text_reply("fine")}, true, "Constraints: [\"c\"]\nDispatched tools: []\nDo the tools comply with the constraints?"},
      {"verdict with a string", {"c"}, {}, {tool_reply({tool_call("verdict", R"({"satisfied":"yes"})")})}, true,
       "Constraints: [\"c\"]\nDispatched tools: []\nDo the tools comply with the constraints?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    add_tool("mem_remember");
    add_tool("file_read");
    add_tool("list_dir");
    add_tool("file_write", write_permission());
    EXPECT_EQ(constraints_hold(goal_with(c.constraints), c.dispatched, c.critic), c.holds);
    if (!c.critic_question) {
      // No request at all shows that the fixed rule decided alone, at no model cost.
      EXPECT_TRUE(client_->requests.empty());
      continue;
    }
    ASSERT_EQ(client_->requests.size(), 1u);
    const llm::CompletionRequest& asked = client_->requests[0];
    EXPECT_EQ(client_->user_text(0), *c.critic_question);
    // The request forces the verdict tool and offers no other, yet the cases above show that a
    // reply may still ignore it.
    EXPECT_EQ(asked.tool_choice.kind, llm::ToolChoice::Kind::Tool);
    EXPECT_EQ(asked.tool_choice.name, "verdict");
    ASSERT_EQ(asked.tools.size(), 1u);
    EXPECT_EQ(asked.tools[0].name, "verdict");
  }
}

// A missing verdict refuses acceptance, the reverse of the constraint judge: a goal must not be
// marked achieved because the critic answered in prose.
TEST_F(JudgesTest, AcceptanceCriticQuestionAndMissingVerdict) {
  auto agent = make_agent({text_reply("looks good"), verdict_reply(true)});
  RunContext run = agent->new_run("p");
  const Goal goal = goal_with({}, {"c1", "c2"});
  auto refused = judge_acceptance(run, goal, {});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(client_->user_text(0),
            "Goal: p\nAcceptance criteria: c1; c2\nEvidence from the agent's actions:\n(no evidence gathered)");
  // Each piece of evidence becomes a block headed by its source, in the given order. With an empty
  // list, as in the first question, a fixed phrase takes its place.
  auto accepted = judge_acceptance(run, goal, {{"answer", "A"}, {"file_read", "x"}});
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(*accepted);
  EXPECT_EQ(client_->user_text(1),
            "Goal: p\nAcceptance criteria: c1; c2\nEvidence from the agent's actions:\n--- answer ---\nA\n"
            "--- file_read ---\nx");
}

// Accepts acceptance requests that carry evidence; attested or not.
class FixedVerifier final : public Verifier {
 public:
  explicit FixedVerifier(bool attested) : attested_(attested) {}
  Result<VerifyVerdict, VerifierError> verify(const VerifierRequest& request) const override {
    ++calls;
    // Without evidence the verdict is negative, so a run can only be accepted after something was
    // observed.
    return VerifyVerdict{!request.evidence.empty(), ""};
  }
  Result<CandidateScore, VerifierError> score(const VerifierRequest&) const override {
    return std::unexpected(VerifierError{"not scoring"});
  }
  // Having an attestation or not is the one difference between the two kinds of this verifier, so
  // it alone explains why one test accepts early and the other does not.
  std::optional<VerifierAttestation> attestation() const override {
    if (!attested_) return std::nullopt;
    return VerifierAttestation{"checker", "1"};
  }
  Result<bool, VerifierError> cross_check(const VerifierRequest&) const override { return true; }
  // One answer per request, so the result has the length of the input.
  Result<std::vector<bool>, VerifierError> cross_check_many(const std::vector<VerifierRequest>& r) const override {
    return std::vector<bool>(r.size(), true);
  }
  // Mutable because verify is const and still has to count its calls.
  mutable int calls = 0;

 private:
  bool attested_;
};

TEST_F(JudgesTest, AttestedVerifierAcceptsEarlyAfterAPassingObservation) {
  AgentConfig config;
  auto verifier = std::make_shared<FixedVerifier>(true);
  config.verifier = verifier;
  // Two tasks are planned but only one answer is scripted: if acceptance did not come early, task
  // b would ask the model for a reply that is not there.
  auto agent = make_agent({plan_reply(R"({"goal":{"prompt":"p","acceptance_criteria":["c"]},"tasks":[{"description":"a"},{"description":"b"}]})"),
                           text_reply("A")},
                          config);
  RunContext run = agent->new_run("p");
  // Observe leads straight to Converge. The usual Dispatch in between is missing, and b is never
  // run.
  EXPECT_EQ(step_names(run), (std::vector<std::string>{"Plan", "Dispatch", "Observe", "Converge", "Done"}));
  EXPECT_EQ(client_->requests.size(), 2u);  // no critic: the verifier judges
  EXPECT_EQ(verifier->calls, 2);            // early acceptance, then convergence
  EXPECT_EQ(ok(graph_->get_goal_status(*run.goal)), GoalStatus::Achieved);
}

// Observe returns to Dispatch, and Converge comes only when no task is left. The verifier still
// judges there: the script holds no critic reply, and the run succeeds.
TEST_F(JudgesTest, UnattestedVerifierNeverAcceptsEarly) {
  AgentConfig config;
  config.verifier = std::make_shared<FixedVerifier>(false);
  auto agent = make_agent({plan_reply(R"({"goal":{"prompt":"p","acceptance_criteria":["c"]},"tasks":[{"description":"a"}]})"),
                           text_reply("A")},
                          config);
  auto report = agent->run("p");
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->terminated_by(), "success");
  EXPECT_EQ(report->steps, 5u);  // Plan, Dispatch, Observe, Dispatch, Converge
}

}  // namespace
}  // namespace orvanta::ai::test
