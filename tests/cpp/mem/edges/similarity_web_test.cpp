// The similarity web: weaving a neighbour list into one source's policy
// edges and their ledger, and turning ranked hits into neighbours.
#include "mem/edges/similarity_web.h"

#include <cmath>
#include <limits>

#include "mem/atom_fixture.h"
#include "mem/recall/recall_records.h"
#include "mem/regions/attachment_registry.h"
#include "mem/remember_fixture.h"
#include "mem/transaction_steps.h"

namespace orvanta::mem::test {
namespace {

// Weaves neighbour lists into a planted region and compares two row dumps after each step: the
// similar_to rows of memory_edges and the rows of memory_similarity_edges. They are dumped
// separately because a similar_to edge may stand without a ledger row, and a weave replaces only
// the ledgered ones. The dumps read over connections of their own, so a weave has to end its
// transaction first. The last test needs no database: it feeds hand-made hits to
// neighbors_from_hits and checks which are taken and with what weight.
SimilarityNeighbor neighbor(std::int64_t dst, float weight) { return {dst, weight, std::nullopt}; }

class Weave : public ::testing::TestWithParam<bool> {
 protected:
  // Atoms 1 to 9 are the live ones. Atom 10 has a row but expired long ago, and 99, which the
  // refusals use, is never planted, so both ways of being not live are covered.
  Weave() : region_(engine_.memory(), "notes", GetParam()) {
    region_.plant_range(1, 9);
    PlantedAtom expired;
    expired.id = 10;
    expired.expires_at = 1;
    region_.plant(expired);
  }

  // One weave in a transaction of its own, committed on success and rolled
  // back on failure, as evolve runs it.
  Result<WeaveCounts, MemoryError> weave(std::int64_t source,
                                         std::vector<SimilarityNeighbor> neighbors) {
    // BEGIN, the weave and the final COMMIT or ROLLBACK must share this one connection, since
    // connect opens a new one at each call.
    auto connection = connect(engine_.core());
    EXPECT_TRUE(connection.execute("BEGIN"));
    const auto attachment = engine_.memory().find_attachment("notes");
    EXPECT_TRUE(attachment);
    auto woven = weave_similarity_links(engine_.memory(), connection, "notes", *attachment,
                                        source, neighbors, nullptr, false);
    EXPECT_TRUE(connection.execute(woven ? "COMMIT" : "ROLLBACK"));
    return woven;
  }
  // The order by source and destination makes the dump independent of the list order: weaving 9
  // before 7 still dumps 7 first.
  std::vector<std::string> similar_edges() {
    return rows_of(engine_.core(),
                   "SELECT src_id, dst_id, weight, evidence_ref FROM memory_edges WHERE kind = "
                   "'similar_to' ORDER BY src_id, dst_id");
  }
  std::vector<std::string> ledger() {
    return rows_of(engine_.core(),
                   "SELECT src_id, dst_id FROM memory_similarity_edges ORDER BY src_id, dst_id");
  }

  // Must stay declared before region_, whose constructor already uses engine_.memory().
  EngineOnFile engine_;
  PlantedRegion region_;
};

TEST_P(Weave, ReplacesOnlyThePolicyEdgesAndCountsThem) {
  auto first = weave(3, {neighbor(9, 0.25f), neighbor(7, 0.5f)});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, (WeaveCounts{2, 0}));
  EXPECT_EQ(similar_edges(), (std::vector<std::string>{"Integer(3)|Integer(7)|Real(0.5)|Null",
                                                       "Integer(3)|Integer(9)|Real(0.25)|Null"}));
  EXPECT_EQ(ledger(), (std::vector<std::string>{"Integer(3)|Integer(7)", "Integer(3)|Integer(9)"}));

  auto second = weave(3, {neighbor(9, 0.75f)});
  ASSERT_TRUE(second) << second.error().message();
  // The old list was 7 and 9, the new one only 9. The first count is the policy edges the list now
  // has (9), the second the ledgered edges that dropped out (7). Edge 9 gets a new weight but does
  // not count as removed.
  EXPECT_EQ(*second, (WeaveCounts{1, 1}));
  EXPECT_EQ(similar_edges(), (std::vector<std::string>{"Integer(3)|Integer(9)|Real(0.75)|Null"}));

  // An edge of another source and an unledgered similar_to edge of 3 stay.
  run(engine_.core(), "INSERT INTO memory_edges (src_id, dst_id, kind) VALUES (3, 5, 'similar_to')");
  run(engine_.core(), "INSERT INTO memory_edges (src_id, dst_id, kind) VALUES (4, 5, 'similar_to')");
  auto third = weave(3, {});
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(*third, (WeaveCounts{0, 1}));
  // Both inserts leave out the weight, so the column default 1.0 shows here. The one removal
  // counted above is 3->9, the last edge with a ledger row.
  EXPECT_EQ(similar_edges(), (std::vector<std::string>{"Integer(3)|Integer(5)|Real(1.0)|Null",
                                                       "Integer(4)|Integer(5)|Real(1.0)|Null"}));
  EXPECT_TRUE(ledger().empty());
}

TEST_P(Weave, AnExplicitLinkKeepsItsWeightAndEvidenceAndIsNotCounted) {
  // The missing ledger row is what marks this edge as explicit; nothing in memory_edges itself
  // says so.
  run(engine_.core(),
      "INSERT INTO memory_edges (src_id, dst_id, kind, weight, evidence_ref) VALUES (3, 7, "
      "'similar_to', 2.0, CAST('{\"why\":\"user\"}' AS JSONB))");
  sql::JsonValue evidence = parse_json(R"({"from":"evolve"})");
  auto woven = weave(3, {neighbor(7, 0.5f), SimilarityNeighbor{8, 0.5f, std::move(evidence)}});
  ASSERT_TRUE(woven) << woven.error().message();
  // The list has two neighbours but only 8 becomes a policy edge. 7 meets the explicit edge and is
  // left out of both the count and the ledger.
  EXPECT_EQ(*woven, (WeaveCounts{1, 0}));
  const auto edges = similar_edges();
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_NE(edges[0].find("Real(2.0)"), std::string::npos) << edges[0];
  EXPECT_NE(edges[0].find("user"), std::string::npos) << edges[0];
  EXPECT_NE(edges[1].find("evolve"), std::string::npos) << edges[1];
  EXPECT_EQ(ledger(), (std::vector<std::string>{"Integer(3)|Integer(8)"}));
  // Weaving the same list again gives the same tables.
  auto again = weave(3, {neighbor(7, 0.5f), neighbor(8, 0.5f)});
  ASSERT_TRUE(again) << again.error().message();
  // Edge 8 was there already and still counts as 1, so the first count is not a count of new rows.
  EXPECT_EQ(*again, (WeaveCounts{1, 0}));
  EXPECT_EQ(ledger(), (std::vector<std::string>{"Integer(3)|Integer(8)"}));
}

TEST_P(Weave, RefusalsChangeNothing) {
  // Seeds 3->7, which none of the refused lists name, so losing it would show in the dumps
  // compared at the end.
  ASSERT_TRUE(weave(3, {neighbor(7, 0.5f)}));
  const auto edges = similar_edges();
  const auto ledgered = ledger();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::int64_t source;
    std::vector<SimilarityNeighbor> neighbors;
    std::string message;
  };
  // Apart from the case with both 99 and 10, each case breaks a single rule, so its message does
  // not depend on the order of the checks. In that case 99 comes first in the list and 10 is still
  // the one named.
  const std::vector<Case> cases = {
      {3, {neighbor(3, 0.5f)}, "link 3->3 would create a cycle"},
      {3, {neighbor(9, 0.5f), neighbor(9, 0.1f)}, "duplicate destination atom 9"},
      {3, {neighbor(9, nan)}, "edge weight must be finite"},
      {3, {neighbor(9, inf)}, "edge weight must be finite"},
      // Expired 10 and foreign 99: the smallest is named.
      {3, {neighbor(99, 0.5f), neighbor(10, 0.5f)}, "atom 10 is not live in region 'notes'"},
      {3, {neighbor(99, 0.5f)}, "atom 99 is not live in region 'notes'"},
      // An empty list still needs a live source.
      {10, {}, "atom 10 is not live in region 'notes'"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(weave(c.source, c.neighbors)), c.message);
  EXPECT_EQ(similar_edges(), edges);
  EXPECT_EQ(ledger(), ledgered);
}

TEST(WeaveSealed, AnErasedDestinationIsNotLive) {
  EngineOnFile engine;
  PlantedRegion region(engine.memory(), "notes", true);
  region.plant_range(1, 9);
  // The atom was planted like the others and only its key goes, yet the refusal reads the same as
  // for an expired or unknown atom.
  region.erase_key(9);
  auto connection = connect(engine.core());
  ASSERT_TRUE(connection.execute("BEGIN"));
  const auto attachment = engine.memory().find_attachment("notes");
  ASSERT_TRUE(attachment);
  const SimilarityNeighbor neighbors[] = {neighbor(9, 0.5f)};
  EXPECT_EQ(outcome(weave_similarity_links(engine.memory(), connection, "notes", *attachment, 3,
                                           neighbors, nullptr, false)),
            "atom 9 is not live in region 'notes'");
  // A tripped token stops before anything is read.
  auto cancel = std::make_shared<CancelToken>();
  cancel->trip();
  // Source 3 is live and an empty list is allowed, so this call would succeed without the token;
  // the message can only come from the cancellation.
  EXPECT_EQ(outcome(weave_similarity_links(engine.memory(), connection, "notes", *attachment, 3,
                                           {}, cancel, false)),
            "the operation was cancelled");
  ASSERT_TRUE(connection.execute("ROLLBACK"));
}

INSTANTIATE_TEST_SUITE_P(BothRegionKinds, Weave, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

// An empty distance stands for a hit that has none to compare, such as a keyword-only one.
UnsealedAtom hit(std::int64_t id, std::optional<float> distance) {
  UnsealedAtom atom;
  atom.id = id;
  atom.distance = distance;
  return atom;
}

TEST(NeighborsFromHits, TakesTheFirstQualifyingHitsInOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<std::pair<std::int64_t, std::optional<float>>> hits;
    std::uint64_t count;
    std::vector<std::pair<std::int64_t, float>> expected;
  };
  // The weight is 1 / (1 + distance), with negative distances raised to 0 first: 0.1 gives 1/1.1,
  // 0.5 gives 1/1.5, and -2 gives 1 where the bare formula would give -1. NaN needs care because
  // it compares false with any ceiling, so rejecting only what is greater than 0.5 would let it
  // in.
  const std::vector<Case> cases = {
      // The source first does not use up the count.
      {{{3, 0.0f}, {4, 0.1f}, {5, 0.2f}, {6, 0.3f}, {7, 0.4f}}, 3,
       {{4, 1 / 1.1f}, {5, 1 / 1.2f}, {6, 1 / 1.3f}}},
      // At the ceiling is taken; beyond it, keyword-only and NaN are not.
      {{{4, std::nullopt}, {5, nan}, {6, 0.51f}, {7, 0.5f}}, 3, {{7, 1 / 1.5f}}},
      // A negative distance (inner product) weighs 1.
      {{{4, -2.0f}}, 1, {{4, 1.0f}}},
      {{{4, 0.1f}}, 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<UnsealedAtom> hits;
    for (const auto& [id, distance] : c.hits) hits.push_back(hit(id, distance));
    // The source is 3 and the ceiling 0.5 for all cases; only the hits and the count vary.
    const std::vector<SimilarityNeighbor> taken = neighbors_from_hits(std::move(hits), 3, 0.5f, c.count);
    // Has to stop the test on a mismatch, because the loop below indexes expected by the size of
    // taken.
    ASSERT_EQ(taken.size(), c.expected.size());
    for (std::size_t i = 0; i < taken.size(); ++i) {
      EXPECT_EQ(taken[i].dst_id, c.expected[i].first);
      EXPECT_FLOAT_EQ(taken[i].weight, c.expected[i].second);
      EXPECT_FALSE(taken[i].evidence);
    }
  }
}

}  // namespace
}  // namespace orvanta::mem::test
