// Discovery searches over the agent fixture's region: a deterministic test
// verifier that reads its verdict from the artifact itself, a test operator
// whose propose and repair are hooks (and that logs what it was given), and
// a helper that runs a search with standard error captured.
//
// A test artifact is a JSON object: "s" the score (a number, or "nan" /
// "inf"), "ok" satisfied (default true), "cell", "terminal", "reason", and
// "confirm" the cross-check verdict (default true).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/agent/verifier.h"
#include "ai/agent_fixture.h"
#include "ai/discovery/budget_guarded_llm.h"
#include "ai/discovery/discovery_search.h"
#include "ai/discovery/proposal_operator.h"
#include "llm/wire_json.h"

namespace orvanta::ai::test {

// Drives a discovery search without a real checker or model. DiscoveryTest puts verifier_ and
// operator_ into an agent config, and discover() builds an agent from it, runs the search and
// keeps the captured standard error. During the run the operator's hooks supply artifacts and
// ArtifactVerifier turns each artifact's own JSON into a verdict, so a test decides the outcome by
// what it writes in the artifact. Both doubles log their calls in mutable members, and these logs
// keep growing until a test installs a new object before its next discover().
class ArtifactVerifier final : public Verifier {
 public:
  Result<VerifyVerdict, VerifierError> verify(const VerifierRequest&) const override {
    return VerifyVerdict{true, ""};
  }
  // The call is counted and logged before the artifact is parsed. A missing "reason" or "cell"
  // leaves the default CandidateScore member in place.
  Result<CandidateScore, VerifierError> score(const VerifierRequest& request) const override {
    ++score_calls;
    requests.push_back(request);
    const sql::JsonValue artifact = artifact_of(request);
    CandidateScore result;
    result.satisfied = flag(artifact, "ok", true);
    result.score = number(artifact);
    if (const std::string* reason = llm::json_string_member(artifact, "reason")) result.reason = *reason;
    if (const std::string* cell = llm::json_string_member(artifact, "cell")) result.cell = *cell;
    result.terminal = flag(artifact, "terminal", false);
    return result;
  }
  // Returns the member as it stands, so a test turns this into an unattested verifier by resetting
  // attestation_.
  std::optional<VerifierAttestation> attestation() const override { return attestation_; }
  Result<bool, VerifierError> cross_check(const VerifierRequest& request) const override {
    return flag(artifact_of(request), "confirm", true);
  }
  // The batch is counted before the error switch is read, so a failing batch still shows in
  // cross_check_batches. Otherwise there is one verdict per request, in request order.
  Result<std::vector<bool>, VerifierError> cross_check_many(
      const std::vector<VerifierRequest>& batch) const override {
    ++cross_check_batches;
    if (cross_check_error) return std::unexpected(VerifierError{"boom"});
    std::vector<bool> verdicts;
    for (const VerifierRequest& request : batch) verdicts.push_back(*cross_check(request));
    // Drops the last verdict to force a count mismatch: two requests give one verdict. An empty
    // batch is left alone, because pop_back on an empty vector is undefined.
    if (short_by_one && !verdicts.empty()) verdicts.pop_back();
    return verdicts;
  }

  std::optional<VerifierAttestation> attestation_ = VerifierAttestation{"test-checker", "1.0"};
  bool cross_check_error = false;
  bool short_by_one = false;
  // The logs are mutable because the Verifier methods that write them are const.
  mutable int score_calls = 0;
  mutable int cross_check_batches = 0;
  mutable std::vector<VerifierRequest> requests;

 private:
  // Reads the first evidence entry only; at() throws if a request carries no evidence.
  static sql::JsonValue artifact_of(const VerifierRequest& request) {
    return json_of(request.evidence.at(0).text);
  }
  // A member of the wrong kind counts as absent: "ok":1 is not a Bool, so it yields the fallback
  // true.
  static bool flag(const sql::JsonValue& artifact, std::string_view key, bool fallback) {
    const sql::JsonValue* member = llm::json_member(artifact, key);
    return member != nullptr && member->kind() == sql::JsonValue::Kind::Bool ? member->as_bool() : fallback;
  }
  // JSON has no literal for NaN or infinity, so these come in as strings. "nan" gives NaN, every
  // other string gives positive infinity, and a missing "s" scores 0.0.
  static double number(const sql::JsonValue& artifact) {
    const sql::JsonValue* s = llm::json_member(artifact, "s");
    if (s == nullptr) return 0.0;
    if (s->kind() == sql::JsonValue::Kind::String) {
      return s->as_string() == "nan" ? std::nan("") : std::numeric_limits<double>::infinity();
    }
    return std::stod(s->number_text());
  }
};

using ProposeHook = std::function<Result<std::vector<Proposal>, ProposalError>(
    const ProposalContext&, BudgetGuardedLlm&)>;
using RepairHook = std::function<Result<std::vector<Proposal>, ProposalError>(
    const ProposalContext&, const RejectedCandidate&, BudgetGuardedLlm&)>;

class HookedOperator final : public ProposalOperator {
 public:
  // The context is logged before the hook runs, so contexts also counts calls that end in an
  // error. The llm handle arrives by value and the hook gets a reference to this local copy, which
  // it must not keep.
  Result<std::vector<Proposal>, ProposalError> propose(const ProposalContext& context,
                                                      BudgetGuardedLlm llm) const override {
    contexts.push_back(context);
    // An unset hook is a successful call with no proposals, not a failure.
    return on_propose ? on_propose(context, llm) : std::vector<Proposal>{};
  }
  Result<std::vector<Proposal>, ProposalError> repair(const ProposalContext& context,
                                                     const RejectedCandidate& rejected,
                                                     BudgetGuardedLlm llm) const override {
    repairs.push_back(rejected);
    return on_repair ? on_repair(context, rejected, llm) : std::vector<Proposal>{};
  }

  ProposeHook on_propose;
  RepairHook on_repair;
  mutable std::vector<ProposalContext> contexts;
  mutable std::vector<RejectedCandidate> repairs;
};

inline std::vector<Proposal> proposals_of(const std::vector<std::string>& artifacts) {
  std::vector<Proposal> out;
  for (const std::string& text : artifacts) out.push_back(Proposal{"test", json_of(text)});
  return out;
}

// One list of artifacts per round, then none.
inline ProposeHook rounds_of(std::vector<std::vector<std::string>> rounds) {
  // The position sits behind a shared_ptr because std::function copies its target: all copies of
  // the hook then advance one counter. It also lets the lambda stay non-mutable while it moves on.
  auto next = std::make_shared<std::size_t>(0);
  return [rounds = std::move(rounds), next](const ProposalContext&, BudgetGuardedLlm&)
             -> Result<std::vector<Proposal>, ProposalError> {
    if (*next >= rounds.size()) return std::vector<Proposal>{};
    return proposals_of(rounds[(*next)++]);
  };
}

// With max_idle_rounds 0 the search ends at the first idle round, so a round that finds a new best
// is still followed by another one.
inline DiscoveryGoal discovery_goal(std::uint32_t max_idle_rounds = 0) {
  DiscoveryGoal goal;
  goal.goal = Goal{"find a large set", {"checker accepts"}, {}, std::nullopt};
  goal.max_idle_rounds = max_idle_rounds;
  return goal;
}

class DiscoveryTest : public AgentTest {
 protected:
  // Reads the two pointers at call time, so a replacement made before discover() takes effect in
  // that search.
  AgentConfig discovery_config() {
    AgentConfig config;
    config.verifier = verifier_;
    config.proposal_operator = operator_;
    return config;
  }

  // A search by a fresh agent over region "agent" answering from `script`;
  // standard error lands in stderr_.
  Result<DiscoveryReport, AgentRuntimeError> discover(DiscoveryGoal goal, AgentBudget budget = {},
                                                      std::deque<llm::CompletionResponse> script = {}) {
    agent_ = make_agent(std::move(script), discovery_config(), budget);
    ::testing::internal::CaptureStderr();
    // Only run_discovery sits between the capture calls, so output from building the agent stays
    // out of stderr_. GoogleTest allows one stderr capture at a time, so each must be closed
    // before the next starts.
    auto report = agent_->run_discovery(std::move(goal));
    stderr_ = ::testing::internal::GetCapturedStderr();
    return report;
  }

  // The report of a search that must have succeeded.
  DiscoveryReport report_of(Result<DiscoveryReport, AgentRuntimeError> result) {
    // The message is evaluated only if the expectation fails, so error() is not reached on a
    // result that holds a value. The failure is non-fatal; the test goes on with a default report.
    EXPECT_TRUE(result.has_value()) << result.error().message();
    return result ? std::move(*result) : DiscoveryReport{};
  }

  std::shared_ptr<ArtifactVerifier> verifier_ = std::make_shared<ArtifactVerifier>();
  std::shared_ptr<HookedOperator> operator_ = std::make_shared<HookedOperator>();
  std::unique_ptr<Agent> agent_;
  std::string stderr_;
};

}  // namespace orvanta::ai::test
