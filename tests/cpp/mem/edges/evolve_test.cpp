// Evolve: an atom's similar_to links from its nearest neighbours, its
// standing similarity policy and its stored importance.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mem/atom_fixture.h"
#include "mem/clock.h"
#include "mem/edges/edges.h"
#include "mem/edges/similarity_policy.h"
#include "mem/recall_fixture.h"

namespace orvanta::mem::test {
namespace {

// Plants atoms at known distances, runs Memory::evolve on one of them and reads back through SQL
// what the call stored: links in memory_edges, the links it owns in memory_similarity_edges, one
// policy row per source and the atom's score. The fixture's evolve() turns each result into text,
// "ok" or the error message. It fills outcome_ only on success, so a test has to see "ok" before
// it reads outcome_.
constexpr std::int64_t kDay = 86'400'000'000;

class Evolve : public ::testing::Test {
 protected:
  // links() sorts by dst_id and the tests expect near_ ahead of middle_, so the planting order has
  // to yield ascending ids.
  Evolve() {
    EXPECT_TRUE(memory().create_region("r", l2_embedder(2)));
    // Along one axis from the source at 0: distances 1, 2 and 4 (L2).
    source_ = plant({0, 0});
    near_ = plant({1, 0});
    middle_ = plant({2, 0});
    far_ = plant({4, 0});
  }
  Memory& memory() { return engine_.memory(); }
  const std::shared_ptr<DatabaseCore>& core() { return engine_.core(); }
  std::int64_t plant(std::vector<float> vector, std::optional<std::int64_t> created_at = {},
                     std::string_view region = "r") {
    // Must run before the vector is moved into atom() on the next line.
    std::string text = fmt::format("atom at {}", vector[0]);
    AtomInput input = atom(std::move(text), "{}", std::move(vector));
    input.created_at = created_at;
    auto id = memory().remember(region, input);
    EXPECT_TRUE(id) << id.error().message();
    // The function returns a value, so a fatal ASSERT cannot be used here; a failed remember is
    // recorded by EXPECT and yields -1.
    return id ? *id : -1;
  }
  std::string evolve(std::int64_t id, std::uint64_t neighbors, float max_distance) {
    // The region was created as "r"; asking for "R" makes each call through this helper also
    // depend on region names matching without regard to case.
    auto done = memory().evolve("R", id, neighbors, max_distance);
    if (!done) return done.error().message();
    outcome_ = *done;
    return "ok";
  }
  // "dst:weight" of every similar_to edge leaving `src`.
  std::vector<std::string> links(std::int64_t src) {
    return rows_of(core(), fmt::format("SELECT dst_id, weight FROM memory_edges WHERE src_id = {} "
                                       "AND kind = 'similar_to' ORDER BY dst_id",
                                       src));
  }
  std::vector<std::string> policies() {
    return rows_of(core(), "SELECT src_id, neighbors, max_distance, kinds FROM "
                           "memory_similarity_policies ORDER BY src_id");
  }
  std::string table() { return memory().find_attachment("r")->atom_table; }

  EngineOnFile engine_;
  std::int64_t source_ = 0, near_ = 0, middle_ = 0, far_ = 0;
  EvolveOutcome outcome_;
};

TEST_F(Evolve, LinksAreTheNearestWithinTheCeilingNeverTheAtomItself) {
  // near_ (1) and middle_ (2) pass and far_ (4) does not. The source lies at distance 0 from
  // itself, yet gets no link.
  ASSERT_EQ(evolve(source_, 10, 2.0f), "ok");  // exactly at the ceiling: kept
  EXPECT_EQ(outcome_.links_added, 2u);
  // Weights 1 / (1 + d) in f32: 1/2 and 1/3.
  EXPECT_EQ(links(source_), (std::vector<std::string>{
                                fmt::format("Integer({})|Real(0.5)", near_),
                                fmt::format("Integer({})|Real({})", middle_,
                                            static_cast<double>(1.0f / 3.0f))}));
  // nextafter gives the largest float below 2, so middle_ at exactly 2 falls out and near_ alone
  // remains.
  ASSERT_EQ(evolve(source_, 10, std::nextafter(2.0f, 0.0f)), "ok");  // just inside: dropped
  EXPECT_EQ(outcome_.links_added, 1u);
  // A ceiling of 100 admits all three neighbours, so the single link left is due to the count.
  ASSERT_EQ(evolve(source_, 1, 100.0f), "ok");  // the count cuts the list
  EXPECT_EQ(links(source_).size(), 1u);
  // Three evolve calls leave one row holding the last call's count and ceiling.
  EXPECT_EQ(policies(), (std::vector<std::string>{fmt::format(
                            "Integer({})|Integer(1)|Real(100.0)|Jsonb([])", source_)}));
}

TEST_F(Evolve, ReEvolveReplacesThePolicyButNotAHandMadeEdge) {
  // Takes the (source, middle, similar_to) slot before evolve runs; the ceiling of 3 below would
  // otherwise link both near_ and middle_.
  ASSERT_TRUE(memory().link("r", source_, middle_, 0.9f, EdgeKind::SimilarTo, std::nullopt));
  ASSERT_EQ(evolve(source_, 10, 3.0f), "ok");
  EXPECT_EQ(outcome_.links_added, 1u);  // middle keeps its hand-made edge
  // memory_similarity_edges records the links evolve made itself, which is how a later call can
  // tell them from hand-made ones.
  EXPECT_EQ(rows_of(core(), "SELECT dst_id FROM memory_similarity_edges ORDER BY dst_id"),
            std::vector<std::string>{fmt::format("Integer({})", near_)});
  // A count of 0 removes the link to near_ and adds none, so the one remaining edge is the
  // hand-made one to middle_.
  ASSERT_EQ(evolve(source_, 0, 3.0f), "ok");  // no links, policy and importance still written
  EXPECT_EQ(outcome_.links_added, 0u);
  EXPECT_EQ(links(source_).size(), 1u);
  EXPECT_EQ(policies().size(), 1u);
  EXPECT_TRUE(rows_of(core(), "SELECT dst_id FROM memory_similarity_edges").empty());
}

TEST_F(Evolve, BadCeilingsAndCountsAreRefusedWithNothingWritten) {
  auto token = std::make_shared<CancelToken>();
  token->trip();
  // With the token already tripped, a ceiling error can come back only if that check precedes the
  // cancellation check.
  core()->set_cancel_token(token);  // the ceiling is checked first
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), INFINITY, -1.0f, -1e-45f})
    EXPECT_EQ(evolve(source_, 3, bad), "similarity distance ceiling must be finite and non-negative");
  // Negative zero is not less than zero, so it passes the ceiling check and the call gets as far
  // as the cancellation.
  EXPECT_EQ(evolve(source_, 3, -0.0f), "the operation was cancelled");
  core()->set_cancel_token(nullptr);
  EXPECT_EQ(evolve(source_, 3, -0.0f), "ok");
  // 2^63 is one more than the largest signed 64-bit integer.
  const std::uint64_t too_many = std::uint64_t{1} << 63;
  EXPECT_EQ(evolve(source_, too_many, 1.0f), "similarity neighbor count is out of range");
  // The row still holds the count 3 and ceiling -0.0 of the one successful call, so the refused
  // count changed nothing.
  EXPECT_EQ(policies(), (std::vector<std::string>{fmt::format(
                            "Integer({})|Integer(3)|Real(-0.0)|Jsonb([])", source_)}));
  EXPECT_EQ(evolve(near_, 1, 1.0f), "ok");  // nothing was left held
}

TEST_F(Evolve, ImportanceFollowsAgeAndAccessesInSinglePrecision) {
  // Evolve runs slightly later than this reading, but a delay of milliseconds against a 30-day
  // halving is far below float precision.
  const std::int64_t now = now_micros();
  const std::int64_t fresh = plant({9, 9}, now);
  const std::int64_t old = plant({9, 8}, now - 30 * kDay);
  const std::int64_t used = plant({8, 9}, now);
  run(core(), fmt::format("UPDATE {} SET access_count = 1 WHERE id = {}", table(), used));
  ASSERT_EQ(evolve(fresh, 0, 0.0f), "ok");
  EXPECT_FLOAT_EQ(outcome_.importance, 1.0f);
  ASSERT_EQ(evolve(old, 0, 0.0f), "ok");
  // Thirty days without an access halve the importance of 1.
  EXPECT_NEAR(outcome_.importance, 0.5f, 1e-5f);
  ASSERT_EQ(evolve(used, 0, 0.0f), "ok");
  // One access on a new atom gives 1 + ln 2 = 1.6931472.
  EXPECT_FLOAT_EQ(outcome_.importance, 1.6931472f);
  // Both sides are cast to REAL so that the stored score and the returned importance are compared
  // in single precision.
  EXPECT_EQ(rows_of(core(), fmt::format("SELECT CAST(score AS REAL) = CAST({} AS REAL) FROM {} "
                                        "WHERE id = {}",
                                        static_cast<double>(outcome_.importance), table(), used)),
            std::vector<std::string>{"Boolean(TRUE)"});
  EXPECT_EQ(atom_importance(0, 0), 1.0f);
  // A negative age, as from a creation time ahead of the clock, counts as age 0 and does not raise
  // the result.
  EXPECT_EQ(atom_importance(-5, 1), std::log(2.0f) + 1.0f);
}

TEST_F(Evolve, AnEncryptedRegionLinksThroughItsSealedRecall) {
  PlantedRegion sealed(memory(), "vault", true);
  sealed.plant_range(1, 2);  // vectors (1, 0) and (2, 0)
  // Called directly because the helper is bound to the other region. The two vectors are 0 apart
  // by cosine and 1 by L2, so the ceiling admits atom 2 either way; three neighbours are asked for
  // and only one exists.
  auto done = memory().evolve("vault", 1, 3, 1.0f);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->links_added, 1u);
  EXPECT_EQ(policies().size(), 1u);
  EXPECT_EQ(rows_of(core(), "SELECT dst_id FROM memory_edges WHERE src_id = 1 AND kind = "
                            "'similar_to'"),
            (std::vector<std::string>{"Integer(2)"}));
}

}  // namespace
}  // namespace orvanta::mem::test
