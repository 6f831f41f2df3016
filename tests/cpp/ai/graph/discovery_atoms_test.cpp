// The discovery archive in the belief graph: candidate atoms, minted
// verified artifacts and the ranking read over both.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ai/agent/verifier.h"
#include "ai/belief_graph_fixture.h"
#include "mem/edges/edges.h"

namespace orvanta::ai::test {
namespace {

// Exercises the path from a proposed candidate to a checked artifact and then to the ranking. A
// candidate is stored mutable with its score in the payload; minting copies its text into an
// immutable atom of a verified kind and links that back to the candidate, which must still exist.
// The tests share the fixture's graph and read the stored atoms, payloads and edges directly,
// while the ranking test plants atoms with chosen payloads, including scores that are not numbers.
class DiscoveryAtoms : public BeliefGraphTest {};

TEST_F(DiscoveryAtoms, CandidateStoresTextAndScoreOnly) {
  const std::uint64_t id = ok(graph_->add_candidate(R"({"n":3})", 0.7));
  const std::vector<mem::UnsealedAtom> atoms = atoms_of_kind("candidate");
  ASSERT_EQ(atoms.size(), 1u);
  EXPECT_EQ(static_cast<std::uint64_t>(atoms[0].id), id);
  EXPECT_EQ(atoms[0].text, R"({"n":3})");
  // The whole payload is compared, so any added member would fail here.
  EXPECT_EQ(stored_payload(id), R"({"score":0.7})");
  EXPECT_FALSE(atoms[0].immutable);
  // The score of 0.7 is not carried into the importance, unlike for a minted artifact.
  EXPECT_EQ(atoms[0].importance, 0.0f);
  EXPECT_EQ(atoms[0].confidence, 1.0f);
}

TEST_F(DiscoveryAtoms, NonFiniteScoresAreRefusedBeforeAnythingIsStored) {
  const std::uint64_t candidate = ok(graph_->add_candidate("{}", 0.5));
  const VerifierAttestation checker{"c", "1"};
  // NaN and both infinities are tried on both entry points, since each takes a score of its own.
  for (const double score : {std::nan(""), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(failure(graph_->add_candidate("{}", score)), "candidate score must be finite");
    const auto minted =
        graph_->add_verified_artifact(candidate, DiscoveryKind::Construction, checker, score);
    ASSERT_FALSE(minted.has_value());
    EXPECT_TRUE(minted.error().is<GraphError::InvalidScore>());
  }
  // The one candidate is the valid one added at the start; none of the refused calls left an atom
  // behind.
  EXPECT_EQ(atoms_of_kind("candidate").size(), 1u);
  EXPECT_TRUE(atoms_of_kind("verified_construction").empty());
}

TEST_F(DiscoveryAtoms, MintedArtifactCopiesTheCandidateAndRecordsTheChecker) {
  // The candidate's score of 0.25 differs from both minting scores, so an artifact that took over
  // the candidate's score would be noticed.
  const std::uint64_t candidate = ok(graph_->add_candidate(R"({"statement":"s"})", 0.25));
  const VerifierAttestation checker{"sat-checker", "2.1"};
  struct Case {
    DiscoveryKind kind;
    const char* atom_kind;
    double score;
    const char* score_text;
  };
  const Case cases[] = {
      {DiscoveryKind::Construction, "verified_construction", 0.7, "0.7"},
      {DiscoveryKind::Lemma, "verified_lemma", 0.125, "0.125"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.atom_kind);
    const auto minted = graph_->add_verified_artifact(candidate, c.kind, checker, c.score);
    ASSERT_TRUE(minted.has_value()) << minted.error().message();
    const std::vector<mem::UnsealedAtom> atoms = atoms_of_kind(c.atom_kind);
    ASSERT_EQ(atoms.size(), 1u);
    EXPECT_EQ(atoms[0].text, R"({"statement":"s"})");
    EXPECT_TRUE(atoms[0].immutable);
    // 0.7 has no exact float form, so the expected value is narrowed the same way; the payload
    // keeps the double and still reads 0.7.
    EXPECT_EQ(atoms[0].importance, static_cast<float>(c.score));
    EXPECT_EQ(atoms[0].confidence, 1.0f);
    const std::string payload = stored_payload(*minted);
    // The check time varies from run to run, so the payload is matched as a fixed head before it
    // and a fixed tail after it.
    const std::string head = R"({"candidate":)" + std::to_string(candidate) +
                             R"(,"checked_at_micros":)";
    EXPECT_EQ(payload.rfind(head, 0), 0u) << payload;
    EXPECT_NE(payload.find(std::string(R"(,"checker_id":"sat-checker","checker_version":"2.1",)") +
                           R"("score":)" + c.score_text + "}"),
              std::string::npos)
        << payload;
    // The edge runs from the artifact to the candidate, so the source of a proven result is found
    // by starting at the result.
    const auto edges = ok(graph_->edges_from(*minted, candidate, mem::EdgeKind::DerivedFrom));
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0].weight, 1.0f);
    EXPECT_FALSE(edges[0].evidence.has_value());
  }
  // The importance is the score as a float: the engine refuses one that
  // overflows it, and nothing is stored.
  EXPECT_FALSE(graph_->add_verified_artifact(candidate, DiscoveryKind::Lemma, checker, 1e300));
  // The one lemma is from the loop above; 1e300 is finite and so passes the finite-score rule, but
  // lies far beyond the largest float, about 3.4e38.
  EXPECT_EQ(atoms_of_kind("verified_lemma").size(), 1u);
}

TEST_F(DiscoveryAtoms, MintingFromAMissingCandidateFails) {
  const std::uint64_t candidate = ok(graph_->add_candidate("{}", 0.5));
  // The id was valid when issued, so this covers a candidate that vanished before minting.
  forget(candidate);
  EXPECT_EQ(failure(graph_->add_verified_artifact(candidate, DiscoveryKind::Construction,
                                                  VerifierAttestation{"c", "1"}, 0.9)),
            "candidate atom " + std::to_string(candidate) + " not found");
  EXPECT_TRUE(atoms_of_kind("verified_construction").empty());
}

TEST_F(DiscoveryAtoms, TopScoredRanksByPayloadScoreStably) {
  // Planted in this order; the kinds are read candidate first, then lemma.
  const std::uint64_t lemma_high = plant("verified_lemma", R"({"score":0.9})", true);
  // The three atoms scoring 0.5 are planted candidate, lemma, candidate. Ordering ties by id would
  // put the lemma in the middle; the expected order puts it after both candidates.
  const std::uint64_t cand_tie_a = plant("candidate", R"({"score":0.5})", false);
  const std::uint64_t lemma_tie = plant("verified_lemma", R"({"score":0.5})", true);
  const std::uint64_t cand_tie_b = plant("candidate", R"({"score":0.5})", false);
  const std::uint64_t minus_zero = plant("candidate", R"({"score":-0.0})", false);
  // A score held as text is not converted: "0.8" counts as 0.0 and ranks below the ties at 0.5.
  const std::uint64_t text_score = plant("candidate", R"({"score":"0.8"})", false);
  const std::uint64_t no_object = plant("candidate", "[0.95]", false);
  const std::uint64_t negative = plant("candidate", R"({"score":-0.1})", false);
  plant("goal", R"({"score":5})", true);  // not a ranked kind

  const std::vector<std::string> kinds = {"candidate", "verified_lemma"};
  const std::vector<ScoredAtom> all = ok(graph_->top_scored(kinds, 100));
  std::vector<std::uint64_t> ids;
  std::vector<double> scores;
  for (const ScoredAtom& atom : all) {
    ids.push_back(atom.atom_id);
    scores.push_back(atom.score);
  }
  // Ties keep the kinds' order, then fetch order; unusable scores count 0.0,
  // which the total order puts above -0.0.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{lemma_high, cand_tie_a, cand_tie_b, lemma_tie,
                                             text_score, no_object, minus_zero, negative}));
  EXPECT_EQ(scores, (std::vector<double>{0.9, 0.5, 0.5, 0.5, 0.0, 0.0, -0.0, -0.1}));
  // The vector comparison treats -0.0 and 0.0 as equal, so only the sign bit shows that the stored
  // negative zero was kept.
  EXPECT_TRUE(std::signbit(scores[6]));
  EXPECT_EQ(all[0].text, "verified_lemma");

  const std::vector<ScoredAtom> two = ok(graph_->top_scored(kinds, 2));
  ASSERT_EQ(two.size(), 2u);
  // The limit applies after ranking across the kinds: the lemma at 0.9 comes first although
  // candidates are read before it, then the first tied candidate.
  EXPECT_EQ(two[1].atom_id, cand_tie_a);
  // A limit of zero or an empty list of kinds is a valid request with an empty answer, not an
  // error.
  EXPECT_TRUE(ok(graph_->top_scored(kinds, 0)).empty());
  EXPECT_TRUE(ok(graph_->top_scored({}, 5)).empty());
}

}  // namespace
}  // namespace orvanta::ai::test
