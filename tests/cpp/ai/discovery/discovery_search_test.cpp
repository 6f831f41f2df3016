// The discovery search: its start conditions, budget stops, scoring and
// admission, repairs, rounds and idleness, model failures, elites and the
// report, with the "[discovery] " lines it writes to standard error.
#include <gtest/gtest.h>

#include "ai/discovery/discovery_fixture.h"
#include "ai/graph/belief_graph.h"
#include "llm/llm_test_support.h"
#include "llm/openai_client.h"
#include "llm/provider_selection.h"
#include "llm/provider_server.h"

namespace orvanta::ai::test {
namespace {

// Runs whole searches through run_discovery and checks the report, the atoms left in the region,
// the doubles' call logs and the text on standard error. Most tests script the operator's rounds,
// call discover() and compare totals; two start the search themselves because they need their own
// client or the run's counters. Table-driven tests install new doubles per case so that call
// counts start at zero, while atoms written by earlier cases stay in the region and are allowed
// for by counting first.
bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Parsing and re-serializing puts a literal into the same compact form as the stored text, so
// spacing cannot make a comparison fail.
std::string compact_of(std::string_view text) { return llm::compact_json(json_of(text)); }

// Each case breaks a start condition and expects an Agent error before any work is done. The first
// case lacks both parts and still names the operator, which pins the order of the checks.
TEST_F(DiscoveryTest, StartNeedsAnOperatorAndAnAttestedVerifier) {
  struct Case {
    bool with_operator;
    bool with_verifier;
    bool attested;
    const char* message;
  };
  const Case cases[] = {
      {false, false, false, "agent: run_discovery requires a proposal_operator"},
      {true, false, true, "agent: run_discovery requires a verifier"},
      {true, true, false,
       "agent: run_discovery verifier must be a deterministic checker (attestation is None)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto verifier = std::make_shared<ArtifactVerifier>();
    // The verifier is present here but gives no attestation, which must be refused just like a
    // missing one.
    if (!c.attested) verifier->attestation_.reset();
    auto op = std::make_shared<HookedOperator>();
    op->on_propose = rounds_of({{R"({"s":0.5})"}});
    AgentConfig config;
    if (c.with_operator) config.proposal_operator = op;
    if (c.with_verifier) config.verifier = verifier;
    // A reply is scripted and the hook has a proposal ready, so the empty logs below show that the
    // search never started rather than that it had nothing to do.
    agent_ = make_agent({text_reply("x")}, config);
    auto report = agent_->run_discovery(discovery_goal());
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().kind(), AgentRuntimeError::Kind::Agent);
    EXPECT_EQ(report.error().message(), c.message);
    EXPECT_TRUE(client_->requests.empty());
    EXPECT_TRUE(op->contexts.empty());
    EXPECT_EQ(verifier->score_calls, 0);
  }
}

// The caps that are already reached at the start stop the search before the operator is asked,
// giving 0 proposals. The checker cap is the one that stops inside a round: three of the five
// artifacts are scored, the fourth is not, and the round already counts as 1 proposal.
TEST_F(DiscoveryTest, BudgetStops) {
  const std::vector<std::string> five = {R"({"cell":"a","s":0.5})", R"({"cell":"b","s":0.5})",
                                         R"({"cell":"c","s":0.5})", R"({"cell":"d","s":0.5})",
                                         R"({"cell":"e","s":0.5})"};
  struct Case {
    const char* name;
    AgentBudget budget;
    const char* terminated_by;
    // Holds no value when the stop is not a reached cap, as with the negative cost limit, which is
    // refused as invalid.
    std::optional<std::string_view> cap;
    std::uint32_t proposals;
    int score_calls;
  };
  // Starts from a default budget and changes one member, so each case is stopped by the cap it
  // names.
  auto with = [](auto set) {
    AgentBudget budget;
    set(budget);
    return budget;
  };
  const Case cases[] = {
      {"no proposals", with([](AgentBudget& b) { b.max_proposals = 0; }), "budget_exceeded", "proposals", 0, 0},
      {"no steps", with([](AgentBudget& b) { b.max_steps = 0; }), "budget_exceeded", "steps", 0, 0},
      {"no tokens", with([](AgentBudget& b) { b.max_tokens = 0; }), "budget_exceeded", "tokens", 0, 0},
      {"no wall time", with([](AgentBudget& b) { b.max_wall_secs = 0; }), "budget_exceeded", "wall", 0, 0},
      {"negative cost cap", with([](AgentBudget& b) { b.max_cost_usd = -1.0; }), "invalid_cost_limit",
       std::nullopt, 0, 0},
      // -0.0 is a valid cap, which the known starting cost 0.0 reaches.
      {"cost cap -0.0", with([](AgentBudget& b) { b.max_cost_usd = -0.0; }), "budget_exceeded", "cost", 0, 0},
      {"three checker calls", with([](AgentBudget& b) { b.max_checker_calls = 3; }), "budget_exceeded",
       "checker_calls", 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    verifier_ = std::make_shared<ArtifactVerifier>();
    operator_ = std::make_shared<HookedOperator>();
    operator_->on_propose = rounds_of({five});
    const DiscoveryReport report = report_of(discover(discovery_goal(), c.budget));
    EXPECT_EQ(report.terminated_by(), c.terminated_by);
    EXPECT_EQ(report.budget_exceeded(), c.cap);
    EXPECT_EQ(report.proposals, c.proposals);
    EXPECT_EQ(verifier_->score_calls, c.score_calls);
    // The report's counter has to agree with the number of score calls the verifier really saw.
    EXPECT_EQ(report.checker_calls, static_cast<std::uint32_t>(c.score_calls));
    EXPECT_TRUE(report.chain_valid);
  }
}

// With a cap of 2, "a" and "b" are scored and wait for their cross-check when "c" hits the cap.
// Ending without the cross-check would lose two results already paid for, so one batch still runs
// and mints both.
TEST_F(DiscoveryTest, AStopBeforeACandidateStillMintsTheRoundsPendingMints) {
  AgentBudget budget;
  budget.max_checker_calls = 2;
  operator_->on_propose = rounds_of({{R"({"cell":"a","s":0.5})", R"({"cell":"b","s":0.6})",
                                      R"({"cell":"c","s":0.7})"}});
  const DiscoveryReport report = report_of(discover(discovery_goal(), budget));
  EXPECT_EQ(report.terminated_by(), "budget_exceeded");
  EXPECT_EQ(report.budget_exceeded(), "checker_calls");
  EXPECT_EQ(report.minted.size(), 2u);
  EXPECT_EQ(verifier_->cross_check_batches, 1);
  EXPECT_EQ(count("verified_construction"), 2u);
  // The round was cut short, so its summary line is not written even though its mints are.
  EXPECT_FALSE(contains(stderr_, "[discovery] round 1:")) << stderr_;
}

// Three separate decisions show in the table. A satisfied finite score is stored, even at 0.0 or
// -0.5. An unsatisfied or non-finite one goes to repair instead. The valid count follows the score
// alone: 0.7 with "ok" false counts, while a stored 0.0 does not.
TEST_F(DiscoveryTest, ScoringAdmitsSatisfiedFiniteScoresOnly) {
  struct Case {
    const char* artifact;
    std::size_t stored;  // new candidate atoms
    std::uint32_t valid;
    double best_valid;
    double best;
    // Set when the candidate did not count as valid. The -0.5 artifact gives no reason, so an
    // empty string is expected there, which differs from nullopt.
    std::optional<std::string> reject_reason;
    std::size_t repairs;
    std::size_t minted;
  };
  // The value best_score keeps while nothing has been admitted; any finite score, even -0.5,
  // replaces it.
  const double none = -std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {R"({"s":0.0,"reason":"zero"})", 1, 0, 0.0, 0.0, "zero", 0, 0},
      {R"({"ok":false,"s":0.7,"reason":"too weak"})", 0, 1, 0.7, none, std::nullopt, 1, 0},
      {R"({"s":"nan","reason":"not a number"})", 0, 0, 0.0, none, "not a number", 1, 0},
      {R"({"s":"inf","reason":"unbounded"})", 0, 0, 0.0, none, "unbounded", 1, 0},
      {R"({"s":-0.5})", 1, 0, 0.0, -0.5, "", 0, 0},
      {R"({"s":0.6})", 1, 1, 0.6, 0.6, std::nullopt, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.artifact);
    operator_ = std::make_shared<HookedOperator>();
    operator_->on_propose = rounds_of({{c.artifact}});
    // Candidates from earlier cases are still in the region, so the expected count is relative.
    // The best score is not carried over: the -0.5 case reports -0.5 although a 0.0 candidate is
    // already stored.
    const std::size_t before = count("candidate");
    const DiscoveryReport report = report_of(discover(discovery_goal()));
    const std::vector<mem::UnsealedAtom> candidates = atoms_of_kind("candidate");
    // Fatal on purpose, because back() below needs the vector to hold the new atom.
    ASSERT_EQ(candidates.size(), before + c.stored);
    if (c.stored == 1) {
      EXPECT_EQ(candidates.back().text, compact_of(c.artifact));
      // The payload carries nothing but the score, in the form the number has after parsing the
      // artifact.
      EXPECT_EQ(stored_payload(static_cast<std::uint64_t>(candidates.back().id)),
                R"({"score":)" + llm::compact_json(*json_of(c.artifact).as_object().find("s")) + "}");
      ASSERT_TRUE(report.best_artifact.has_value());
      EXPECT_EQ(llm::compact_json(*report.best_artifact), compact_of(c.artifact));
    } else {
      EXPECT_FALSE(report.best_artifact.has_value());
    }
    EXPECT_EQ(report.valid_candidates, c.valid);
    EXPECT_EQ(report.best_valid_score, c.best_valid);
    EXPECT_EQ(report.best_score, c.best);
    EXPECT_EQ(report.sample_reject_reason, c.reject_reason);
    EXPECT_EQ(operator_->repairs.size(), c.repairs);
    EXPECT_EQ(report.minted.size(), c.minted);
    // Success means that something was admitted, not that it was minted: the 0.0 and -0.5 cases
    // end in success with no mint.
    EXPECT_EQ(report.terminated_by(), std::isfinite(c.best) ? "success" : "incomplete");
  }
}

// Follows one rejected artifact through its chain of repairs. Each repair is scored like a
// proposal, and when it is rejected too it becomes the input of the next repair until the attempts
// run out.
TEST_F(DiscoveryTest, RejectedCandidatesAreRepairedWhileAttemptsLast) {
  const std::string first = R"({"n":1,"ok":false,"reason":"too small","s":0.1})";
  operator_->on_propose = rounds_of({{first}});
  operator_->on_repair = [](const ProposalContext& context, const RejectedCandidate& rejected,
                            BudgetGuardedLlm&) -> Result<std::vector<Proposal>, ProposalError> {
    EXPECT_EQ(context.goal.prompt, "find a large set");
    // The reason changes at each step, "too small", then "still small", then "smaller", so the log
    // shows which artifact each repair was given. The last one is scored but not repaired.
    const std::string reason = rejected.reason == "too small" ? "still small" : "smaller";
    return proposals_of({R"({"ok":false,"reason":")" + reason + R"(","s":0.2})"});
  };
  const DiscoveryReport report = report_of(discover(discovery_goal()));
  // max_repairs 2: the proposal, its repair, and the repair's repair.
  ASSERT_EQ(operator_->repairs.size(), 2u);
  EXPECT_EQ(operator_->repairs[0].reason, "too small");
  // The literal is already in compact form, so it can be compared without compact_of.
  EXPECT_EQ(llm::compact_json(operator_->repairs[0].artifact), first);
  EXPECT_EQ(operator_->repairs[1].reason, "still small");
  EXPECT_EQ(verifier_->score_calls, 3);
  EXPECT_EQ(report.checker_calls, 3u);
  // Counts calls to propose, not artifacts, and repairs leave it unchanged: three artifacts were
  // scored for one proposal.
  EXPECT_EQ(report.proposals, 1u);
  // Scores 0.1, 0.2 and 0.2 all count as valid although each was unsatisfied, which is why
  // best_valid_score is 0.2 while no candidate atom exists.
  EXPECT_EQ(report.valid_candidates, 3u);
  EXPECT_EQ(report.best_valid_score, 0.2);
  EXPECT_EQ(count("candidate"), 0u);
}

// No hook is set, so every round is empty. Each one adds to the idle count, and the search ends
// when it reaches 3.
TEST_F(DiscoveryTest, BarrenRoundsEndTheSearchIncomplete) {
  const DiscoveryReport report = report_of(discover(discovery_goal(3)));
  EXPECT_EQ(report.terminated_by(), "incomplete");
  EXPECT_EQ(report.barren_rounds, 3u);
  // An empty answer still uses up a proposal.
  EXPECT_EQ(report.proposals, 3u);
  EXPECT_EQ(report.best_score, -std::numeric_limits<double>::infinity());
  EXPECT_FALSE(report.best_artifact.has_value());
  EXPECT_FALSE(report.verified.has_value());
  EXPECT_EQ(verifier_->cross_check_batches, 0);  // nothing pending, no call
  // Compares the whole output, so an extra or reordered line fails the test. Each barren line
  // comes before the summary of its own round.
  EXPECT_EQ(stderr_,
            "[discovery] barren round 1: operator yielded 0 candidates without an LLM reply\n"
            "[discovery] round 1: valid 0, minted 0, best -inf, idle 1/3\n"
            "[discovery] barren round 2: operator yielded 0 candidates without an LLM reply\n"
            "[discovery] round 2: valid 0, minted 0, best -inf, idle 2/3\n"
            "[discovery] barren round 3: operator yielded 0 candidates without an LLM reply\n"
            "[discovery] round 3: valid 0, minted 0, best -inf, idle 3/3\n");
}

// When a model reply was received, the barren line describes it instead of saying that there was
// none.
TEST_F(DiscoveryTest, BarrenLineShowsTheLastReplysHead) {
  operator_->on_propose = [](const ProposalContext&, BudgetGuardedLlm& llm)
      -> Result<std::vector<Proposal>, ProposalError> {
    llm::CompletionRequest request;
    request.messages.push_back(llm::ChatMessage::user("go"));
    // The hook throws the reply away, so what the line prints can only come from the call passing
    // through the guarded channel.
    ORV_CHECK(llm.budget_guarded_complete(request));
    return std::vector<Proposal>{};
  };
  // 250 characters, two bytes each: the head keeps 200 characters.
  std::string long_text;
  // The two bytes are the UTF-8 form of one character, so the text is 500 bytes long. A head of
  // 200 characters is 400 bytes, hence substr(0, 400) below; cutting at 200 bytes would leave only
  // 100 characters.
  for (int i = 0; i < 250; ++i) long_text += "\xc3\xa9";
  llm::CompletionResponse with_call = tool_reply({tool_call("propose")}, long_text);
  // One scripted reply is enough, since the default goal ends after the first barren round.
  const DiscoveryReport report = report_of(discover(discovery_goal(), {}, {with_call}));
  EXPECT_EQ(report.barren_rounds, 1u);
  EXPECT_TRUE(contains(stderr_, "[discovery] barren round 1: 0 candidates (finish=ToolUse, tool_calls=1, "
                                "text head: " + long_text.substr(0, 400) + ")\n"))
      << stderr_;
}

// The first round sets a best of 0.5 and is not idle. The second brings 0.4, which improves
// nothing, so the idle count becomes 1 and the limit of 0 ends the search.
TEST_F(DiscoveryTest, IdleRoundsCountFromTheLastNewBest) {
  operator_->on_propose = rounds_of({{R"({"s":0.5})"}, {R"({"s":0.4})"}});
  const DiscoveryReport report = report_of(discover(discovery_goal(0)));
  EXPECT_EQ(report.terminated_by(), "success");
  EXPECT_EQ(report.proposals, 2u);
  EXPECT_EQ(report.best_score, 0.5);
  // Both artifacts fall in the same cell, so 0.4 does not beat the 0.5 minted before it.
  ASSERT_EQ(report.minted.size(), 1u);
  EXPECT_TRUE(contains(stderr_, "[discovery] round 1: valid 1, minted 1, best 0.500, idle 0/0\n")) << stderr_;
  // The valid and minted figures are running totals for the search, not for the round: valid is 2
  // after one artifact in each round.
  EXPECT_TRUE(contains(stderr_, "[discovery] round 2: valid 2, minted 1, best 0.500, idle 1/0\n")) << stderr_;

  // The second round is shown what the first one wrote: the minted artifact
  // before its candidate (kinds order on equal scores).
  ASSERT_EQ(operator_->contexts.size(), 2u);
  // The region starts out empty, so the first round has nothing to be shown.
  EXPECT_TRUE(operator_->contexts[0].elites.empty());
  const std::vector<Elite>& elites = operator_->contexts[1].elites;
  ASSERT_EQ(elites.size(), 2u);
  EXPECT_EQ(elites[0].atom, report.minted[0]);
  EXPECT_EQ(llm::compact_json(elites[0].artifact), R"({"s":0.5})");
  EXPECT_EQ(elites[0].score, 0.5);
  // The 0.4 artifact is stored as a candidate even though it was not minted.
  EXPECT_EQ(count("candidate"), 2u);
}

// Atoms that were in the region before the search serve as elites in its first round, so a new
// agent builds on earlier results.
TEST_F(DiscoveryTest, ElitesComeFromTheArchiveWithNullForNonJsonTexts) {
  // This score equals that of the candidate added next, which makes the pair a test of tie order.
  const std::uint64_t lemma = plant("verified_lemma", R"({"score":0.5})", true);
  const std::uint64_t earlier = ok(graph_->add_candidate(R"({"n":1})", 0.5));
  const std::uint64_t top = plant("candidate", R"({"score":0.9})", false);  // text "candidate"
  struct Case {
    std::size_t width;
    std::vector<std::uint64_t> atoms;
  };
  // At width 16 all three fit: 0.9 first, then the two 0.5 atoms with the lemma ahead of the
  // candidate, although the candidate kind leads on score. Width 1 keeps the top atom, and width 0
  // shows none.
  const Case cases[] = {{16, {top, lemma, earlier}}, {1, {top}}, {0, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    // A new operator per width, so that contexts holds exactly the one call of this search.
    operator_ = std::make_shared<HookedOperator>();
    DiscoveryGoal goal = discovery_goal();
    goal.archive_width = c.width;
    report_of(discover(goal));
    ASSERT_EQ(operator_->contexts.size(), 1u);
    const ProposalContext& context = operator_->contexts[0];
    EXPECT_EQ(context.system, default_prompt_text(PromptId::Proposer));
    EXPECT_EQ(context.goal.prompt, "find a large set");
    std::vector<std::uint64_t> atoms;
    for (const Elite& elite : context.elites) atoms.push_back(elite.atom);
    EXPECT_EQ(atoms, c.atoms);
    // Only this width yields three elites; indexing them in the other cases would run past the
    // end.
    if (c.width == 16) {
      EXPECT_TRUE(context.elites[0].artifact.is_null());
      EXPECT_EQ(context.elites[0].score, 0.9);
      EXPECT_TRUE(context.elites[1].artifact.is_null());
      EXPECT_EQ(llm::compact_json(context.elites[2].artifact), R"({"n":1})");
    }
  }
}

// Decides which operator errors a search survives. HTTP 429, 500 and 503 and a transport failure
// are treated as transient; HTTP 400 and 404, a backend error and the operator's own failure end
// the run with an error that names the proposer or repair stage.
TEST_F(DiscoveryTest, OperatorFailuresTransientOrFatal) {
  using E = llm::LlmClientError;
  struct Case {
    bool in_repair;
    ProposalError error;
    const char* failure;  // null: transient
  };
  const Case cases[] = {
      {false, E::http(503, "busy", std::nullopt), nullptr},
      {false, E::http(429, "slow down", 2), nullptr},
      {false, E::transport("connection reset"), nullptr},
      {false, E::http(400, "bad", std::nullopt), "agent: proposer: llm http 400: bad"},
      {false, E::backend("odd"), "agent: proposer: llm backend error: odd"},
      {false, ProposalError::failed("nope"), "agent: proposer: proposal operator failed: nope"},
      {true, E::http(500, "oops", std::nullopt), nullptr},
      {true, E::http(404, "gone", std::nullopt), "agent: repair: llm http 404: gone"},
      {true, ProposalError::failed("nope"), "agent: repair: proposal operator failed: nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message());
    verifier_ = std::make_shared<ArtifactVerifier>();
    operator_ = std::make_shared<HookedOperator>();
    // The hooks capture this copy by value, so they do not refer to the loop's case after it has
    // moved on.
    const ProposalError error = c.error;
    if (c.in_repair) {
      // An unsatisfied artifact is what makes the search call repair at all.
      operator_->on_propose = rounds_of({{R"({"ok":false,"s":0.1})"}});
      operator_->on_repair = [error](const ProposalContext&, const RejectedCandidate&, BudgetGuardedLlm&)
          -> Result<std::vector<Proposal>, ProposalError> { return std::unexpected(error); };
    } else {
      operator_->on_propose = [error](const ProposalContext&, BudgetGuardedLlm&)
          -> Result<std::vector<Proposal>, ProposalError> { return std::unexpected(error); };
    }
    auto result = discover(discovery_goal());
    if (c.failure != nullptr) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.failure);
      // A fatal case has no report, so the checks below do not apply to it.
      continue;
    }
    const DiscoveryReport report = report_of(std::move(result));
    EXPECT_EQ(report.terminated_by(), "incomplete");
    if (c.in_repair) {
      EXPECT_EQ(verifier_->score_calls, 1);  // nothing was queued
      // The round did yield a proposal, so losing its repair does not make it barren.
      EXPECT_EQ(report.barren_rounds, 0u);
    } else {
      // A transient proposer failure counts as a barren round, and the default goal then stops the
      // search instead of asking again.
      EXPECT_EQ(report.barren_rounds, 1u);
      EXPECT_TRUE(contains(stderr_, "[discovery] round 1: proposer LLM unreachable (transient: " +
                                        c.error.message() + "); idle round, continuing\n"))
          << stderr_;
    }
  }
}

// A 503 returned directly by a hook is transient, but here the request goes through the guarded
// channel. The failed call leaves the token usage unknown, so the budget can no longer be checked
// and the search stops instead of idling.
TEST_F(DiscoveryTest, AnHttpFailureThroughTheChannelEndsOnUnknownUsage) {
  using llm::test::Reply;
  // Declared before the client and the agent, so it is destroyed after them.
  llm::test::ProviderServer server({Reply::json(R"({"error":{"message":"overloaded"}})", 503)});
  auto client = std::make_shared<llm::OpenAiClient>(
      llm::provider_wire("openai", "gpt-5-mini", llm::test::secret("sk-test"), server.url("/v1")),
      server.agent());
  std::string seen;
  operator_->on_propose = [&seen](const ProposalContext& context, BudgetGuardedLlm& llm)
      -> Result<std::vector<Proposal>, ProposalError> {
    llm::CompletionRequest request;
    request.messages = {llm::ChatMessage::system(context.system), llm::ChatMessage::user("go")};
    auto reply = llm.budget_guarded_complete(request);
    seen = reply ? "a reply" : reply.error().message();
    // Hands the channel's error back unchanged, as an operator that does not treat it specially
    // would.
    if (!reply) return std::unexpected(reply.error());
    return std::vector<Proposal>{};
  };
  // discover() always goes through make_agent, so the agent is built here to give it the HTTP
  // client, and the capture is repeated by hand.
  Agent agent(memory_, "agent", client, ToolRegistry(), {}, discovery_config());
  ::testing::internal::CaptureStderr();
  auto result = agent.run_discovery(discovery_goal());
  stderr_ = ::testing::internal::GetCapturedStderr();
  const DiscoveryReport report = report_of(std::move(result));
  EXPECT_EQ(seen, "proposal operator failed: token usage is unavailable; the token budget cannot be checked");
  EXPECT_EQ(report.terminated_by(), "token_usage_unavailable");
  // Unknown usage is a stop of its own kind, not a cap that was reached.
  EXPECT_FALSE(report.budget_exceeded().has_value());
  EXPECT_EQ(report.barren_rounds, 0u);
  // One request means that the failed call was not retried.
  EXPECT_EQ(server.requests().size(), 1u);
  const std::vector<mem::UnsealedAtom> traces = atoms_of_kind("llm_trace");
  ASSERT_EQ(traces.size(), 1u);
  // The trace records the underlying HTTP failure, although the hook only saw the message about
  // token usage.
  EXPECT_TRUE(contains(stored_payload(static_cast<std::uint64_t>(traces[0].id)), R"("kind":"http")"));
  // The stop comes before any round line is written.
  EXPECT_EQ(stderr_, "");
}

// Four artifacts in one round separate the report's figures: 0.9 is the best valid score but is
// unsatisfied, so the best admitted score is 0.8.
TEST_F(DiscoveryTest, ReportNamesTheBestMintAndTheRunsCounters) {
  operator_->on_propose = rounds_of({{R"({"cell":"a","s":0.3})", R"({"cell":"b","s":0.8})",
                                      R"({"cell":"c","s":0.8})", R"({"ok":false,"s":0.9})"}});
  agent_ = make_agent({}, discovery_config());
  RunContext run = agent_->new_run("");
  ::testing::internal::CaptureStderr();
  // Uses the overload that takes a RunContext, so the counters can be read from the run afterwards
  // and compared with the report.
  const DiscoveryReport report = report_of(Agent::run_discovery(run, discovery_goal()));
  stderr_ = ::testing::internal::GetCapturedStderr();
  std::vector<std::uint64_t> minted;
  for (const mem::UnsealedAtom& atom : atoms_of_kind("verified_construction")) {
    minted.push_back(static_cast<std::uint64_t>(atom.id));
  }
  ASSERT_EQ(minted.size(), 3u);
  // Mints are reported in the order in which they were written, which is also the order of the
  // proposals.
  EXPECT_EQ(report.minted, minted);
  EXPECT_EQ(report.verified, minted[1]);  // the first of the two 0.8s
  EXPECT_EQ(report.proposals, run.proposals);
  EXPECT_EQ(report.checker_calls, run.checker_calls);
  // Counts the four score calls only; the cross-check of the three mints adds nothing.
  EXPECT_EQ(report.checker_calls, 4u);
  EXPECT_EQ(operator_->repairs.size(), 1u);  // its repair yielded nothing
  EXPECT_EQ(run.steps, 0u);                  // the search never counts steps
  EXPECT_EQ(report.valid_candidates, 4u);
  EXPECT_EQ(report.best_valid_score, 0.9);
  EXPECT_EQ(report.best_score, 0.8);
  EXPECT_TRUE(report.chain_valid);
}

}  // namespace
}  // namespace orvanta::ai::test
