// The cross-check at the end of a discovery round: which pending mints are
// minted, counted as failures or skipped, the minted atoms, the mint lines,
// batch failures and terminal candidates.
#include <gtest/gtest.h>

#include <map>

#include "ai/discovery/discovery_fixture.h"
#include "ai/discovery/minting.h"
#include "ai/graph/belief_graph.h"

namespace orvanta::ai::test {
namespace {

// Checks what happens to candidates between scoring and minting. A round's pending mints go to the
// verifier as one cross_check_many batch, and the verdicts are then applied in order against a
// per-cell threshold that rises with each mint. The tests compare the minted atoms, the failure
// count and the number of batches, first through whole searches and at the end by calling
// cross_check_candidate directly with a hand-made MintState.
bool has_text(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

TEST_F(DiscoveryTest, CrossCheckMintsWhatStillBeatsItsCell) {
  struct Case {
    const char* name;
    std::vector<std::string> round;
    // Once this many are minted, the remaining entries are skipped without being counted: with a
    // limit of 1, the rejected "b" adds no failure.
    std::uint32_t max_mints;
    std::vector<double> minted_scores;
    std::uint32_t failures;
    int batches = 1;  // none when nothing beat its threshold
  };
  const Case cases[] = {
      {"same cell, better first",
       {R"({"cell":"a","s":0.5})", R"({"cell":"a","s":0.4})"}, 100, {0.5}, 0},
      {"same cell, better second",
       {R"({"cell":"a","s":0.4})", R"({"cell":"a","s":0.5})"}, 100, {0.4, 0.5}, 0},
      {"rejected but no longer beating its cell",
       {R"({"cell":"a","s":0.5})", R"({"cell":"a","confirm":false,"s":0.4})"}, 100, {0.5}, 0},
      {"rejected while beating its cell",
       {R"({"cell":"a","confirm":false,"s":0.5})", R"({"cell":"a","confirm":false,"s":0.4})"}, 100, {}, 2},
      {"max_mints reached",
       {R"({"cell":"a","s":0.5})", R"({"cell":"b","confirm":false,"s":0.6})", R"({"cell":"c","s":0.7})"},
       1, {0.5}, 0},
      {"at the baseline", {R"({"cell":"a","s":0.25})"}, 100, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    verifier_ = std::make_shared<ArtifactVerifier>();
    operator_ = std::make_shared<HookedOperator>();
    operator_->on_propose = rounds_of({c.round});
    DiscoveryGoal goal = discovery_goal();
    goal.max_mints = c.max_mints;
    // A score has to be strictly above the baseline, so 0.25 is not even sent to the cross-check.
    goal.baseline_score = 0.25;
    // Constructions minted by earlier cases remain in the region, but they do not raise the
    // thresholds of a later search: the second case mints 0.4 in cell "a" after the first minted
    // 0.5 there.
    const std::size_t before = count("verified_construction");
    const DiscoveryReport report = report_of(discover(goal));
    // The report lists only atom ids, so the scores are looked up in the graph. at() below throws
    // if a reported id was not stored with a score.
    std::map<std::uint64_t, double> score_of;
    for (const ScoredAtom& atom : ok(graph_->top_scored({"verified_construction"}, 1000))) {
      score_of[atom.atom_id] = atom.score;
    }
    std::vector<double> scores;
    for (std::uint64_t id : report.minted) scores.push_back(score_of.at(id));
    EXPECT_EQ(scores, c.minted_scores);
    EXPECT_EQ(count("verified_construction"), before + c.minted_scores.size());
    EXPECT_EQ(report.cross_check_failures, c.failures);
    EXPECT_EQ(verifier_->cross_check_batches, c.batches);
  }
}

// The goal's kind selects the kind of atom that is minted. The second artifact has no "statement",
// so its mint line shows the compact artifact text instead.
TEST_F(DiscoveryTest, MintedArtifactAndItsLine) {
  operator_->on_propose = rounds_of({{R"({"cell":"a","s":0.7,"statement":"every tree is bipartite"})",
                                      R"({"cell":"b","s":0.25})"}});
  DiscoveryGoal goal = discovery_goal();
  goal.kind = DiscoveryKind::Lemma;
  const DiscoveryReport report = report_of(discover(goal));
  ASSERT_EQ(report.minted.size(), 2u);
  const std::vector<mem::UnsealedAtom> candidates = atoms_of_kind("candidate");
  const std::vector<mem::UnsealedAtom> lemmas = atoms_of_kind("verified_lemma");
  ASSERT_EQ(candidates.size(), 2u);
  ASSERT_EQ(lemmas.size(), 2u);
  EXPECT_TRUE(atoms_of_kind("verified_construction").empty());

  const mem::UnsealedAtom& lemma = lemmas[0];
  const auto candidate = static_cast<std::uint64_t>(candidates[0].id);
  EXPECT_EQ(static_cast<std::uint64_t>(lemma.id), report.minted[0]);
  EXPECT_EQ(lemma.text, candidates[0].text);
  EXPECT_TRUE(lemma.immutable);
  // Importance is the score narrowed to float, hence the float literal; 0.7 as a double would not
  // compare equal.
  EXPECT_EQ(lemma.importance, 0.7f);
  const std::string payload = stored_payload(report.minted[0]);
  // rfind with position 0 tests for a prefix. The check time differs from run to run, so the
  // payload is compared on either side of it.
  EXPECT_EQ(payload.rfind(R"({"candidate":)" + std::to_string(candidate) + R"(,"checked_at_micros":)", 0), 0u)
      << payload;
  EXPECT_TRUE(has_text(payload, R"(,"checker_id":"test-checker","checker_version":"1.0","score":0.7})"))
      << payload;
  // One edge leads from the minted atom back to the candidate it came from, matching the id in the
  // payload.
  EXPECT_EQ(ok(graph_->edges_from(report.minted[0], candidate, mem::EdgeKind::DerivedFrom)).size(), 1u);

  EXPECT_TRUE(has_text(stderr_, "[discovery] minted " + std::to_string(report.minted[0]) +
                                    " (score 0.700): every tree is bipartite\n"))
      << stderr_;
  EXPECT_TRUE(has_text(stderr_, "[discovery] minted " + std::to_string(report.minted[1]) +
                                    R"( (score 0.250): {"cell":"b","s":0.25})" + "\n"))
      << stderr_;
  // The mint lines come before the round's line.
  EXPECT_LT(stderr_.find("[discovery] minted"), stderr_.find("[discovery] round 1:"));
}

// A batch that cannot be matched to its requests ends the search with an error. With two requests
// and one verdict, not even the first artifact is minted, although its verdict was positive.
TEST_F(DiscoveryTest, CrossCheckBatchFailuresMintNothing) {
  struct Case {
    bool verifier_error;
    const char* message;
  };
  const Case cases[] = {
      {false, "agent: cross-check batch verdict count mismatch"},
      {true, "agent: cross-check: verifier failed: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    verifier_ = std::make_shared<ArtifactVerifier>();
    verifier_->short_by_one = !c.verifier_error;
    verifier_->cross_check_error = c.verifier_error;
    operator_ = std::make_shared<HookedOperator>();
    operator_->on_propose = rounds_of({{R"({"cell":"a","s":0.5})", R"({"cell":"b","s":0.6})"}});
    auto result = discover(discovery_goal());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
    // An absolute count works here because neither case mints anything.
    EXPECT_EQ(count("verified_construction"), 0u);
  }
}

// A terminal flag takes effect only through a mint. When confirmed, the search ends after one
// proposal with both artifacts minted. When its cross-check fails, only "x" is minted and a
// second, empty round follows before the idle limit ends the search, giving two proposals.
TEST_F(DiscoveryTest, TerminalCandidateEndsTheSearchOnlyWhenMintedAtRoundEnd) {
  struct Case {
    const char* terminal;
    std::uint32_t proposals;
    std::size_t minted;
    std::uint32_t failures;
  };
  const Case cases[] = {
      {R"({"cell":"t","s":0.5,"terminal":true})", 1, 2, 0},
      {R"({"cell":"t","confirm":false,"s":0.5,"terminal":true})", 2, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.terminal);
    verifier_ = std::make_shared<ArtifactVerifier>();
    operator_ = std::make_shared<HookedOperator>();
    operator_->on_propose = rounds_of({{c.terminal, R"({"cell":"x","s":0.2})"}});
    const DiscoveryReport report = report_of(discover(discovery_goal()));
    // Both cases end in success because artifacts were admitted, so the proposal count is what
    // tells the two endings apart.
    EXPECT_EQ(report.terminated_by(), "success");
    EXPECT_EQ(verifier_->score_calls, 2);  // the rest of the round was still scored
    EXPECT_EQ(report.proposals, c.proposals);
    EXPECT_EQ(report.minted.size(), c.minted);
    EXPECT_EQ(report.cross_check_failures, c.failures);
  }
}

TEST_F(DiscoveryTest, CrossCheckCandidateDirectly) {
  const DiscoveryGoal goal = discovery_goal();
  const VerifierAttestation checker{"c", "1"};
  MintState state;

  std::vector<PendingMint> none;
  // With nothing pending the result is false and the verifier is not called.
  EXPECT_FALSE(*Agent::cross_check_candidate(none, *verifier_, goal, *graph_, checker, state));
  EXPECT_EQ(verifier_->cross_check_batches, 0);

  // The atom id names no stored candidate, so the cross-check passes and the mint itself fails.
  std::vector<PendingMint> pending = {PendingMint{"{}", "", 999'999, 0.5, true}};
  auto missing = Agent::cross_check_candidate(pending, *verifier_, goal, *graph_, checker, state);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "candidate atom 999999 not found");
  // The pending list is emptied even when the call fails, so the same entries are not tried again.
  EXPECT_TRUE(pending.empty());

  // The archive has the cell's score once the mint was tried.
  EXPECT_EQ(state.cell_archive.at(""), 0.5);
  // An id is recorded only for a mint that succeeded, unlike the cell's score above.
  EXPECT_TRUE(state.minted.empty());
}

}  // namespace
}  // namespace orvanta::ai::test
