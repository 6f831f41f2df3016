// MMR recall: the selection order for lambda 0, 0.5 and 1, the admission
// checks that refuse before anything is embedded or read, preflight, the
// pure selection's edge cases, and the stored-vector reads.
#include "mem/recall/mmr_select.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/database_core.h"
#include "mem/atom_fixture.h"
#include "mem/recall/read_limits.h"
#include "mem/recall/recall_hooks.h"
#include "mem/recall/recall_records.h"
#include "mem/remember_fixture.h"

namespace orvanta::mem::test {
namespace {

// These tests drive MMR at three levels: whole recalls through a Memory object, the pure ordering
// function over plain vectors, and the selection step that fetches stored vectors by atom id. Most
// checks turn a result or its error message into one string, so the same comparison covers an
// answer and a refusal. Where two roads exist (panels or pairs, kept or read-back vectors), the
// slower or more explicit one supplies the expected order. Fixtures plant their atoms in the
// constructor, and later steps of a test build on what earlier ones planted, erased or measured.
constexpr float kMmrNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kMmrInf = std::numeric_limits<float>::infinity();

// A cosine dim-2 region holding x1 (1, 0.1), x2 (1, 0.12), x3 (0.6, -0.8)
// and x4 (0, 1): for the query (1, 0) and semantic weight alone the fused
// order is x1, x2, x3, x4.
class MmrRecall : public ::testing::Test {
 protected:
  // Checks here are EXPECT, since ASSERT returns from the function and cannot be used in a
  // constructor.
  MmrRecall() : core_(memory_db()), memory_(open_memory(core_)), embedder_(scripted(2)) {
    auto created = memory_->create_region("r", embedder_);
    EXPECT_TRUE(created) << created.error().message();
    const std::vector<std::vector<float>> vectors = {{1, 0.1f}, {1, 0.12f}, {0.6f, -0.8f}, {0, 1}};
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      auto id = memory_->remember("r", atom(fmt::format("x{}", i + 1), "{}", vectors[i]));
      EXPECT_TRUE(id) << id.error().message();
      // Atom ids come back from remember, so the label is filed under the returned id. A failed
      // remember uses key 0, which avoids dereferencing an error.
      names_[id ? *id : 0] = fmt::format("x{}", i + 1);
    }
  }

  // The recall's own k is the number of fused candidates, and MmrRequest.k is how many of them are
  // picked. Giving the embedding directly means no text has to be embedded.
  RecallQuery fused(std::uint64_t fetch_k = 4) {
    RecallQuery q;
    q.embedding = std::vector<float>{1, 0};
    q.k = fetch_k;
    q.weights = FusionWeights{1, 0, 0, 0};
    return q;
  }
  // Each label is followed by a space, so expected strings end in one. An error yields its
  // message, and an empty answer yields an empty string.
  std::string names(const Result<std::vector<UnsealedAtom>, MemoryError>& hits) {
    if (!hits) return hits.error().message();
    std::string out;
    for (const UnsealedAtom& hit : *hits) out += names_[hit.id] + " ";
    return out;
  }
  std::string mmr(RecallQuery q, std::uint64_t k, float lambda) {
    return names(memory_->recall_mmr("r", std::move(q), MmrRequest{k, lambda}, nullptr));
  }

  // Members are initialised in declaration order: memory_ is opened from core_, so core_ must stay
  // above it.
  std::shared_ptr<DatabaseCore> core_;
  std::unique_ptr<Memory> memory_;
  // Held so that tests can read its call count; one test replaces it with the embedder of another
  // region.
  std::shared_ptr<ScriptedEmbedder> embedder_;
  std::map<std::int64_t, std::string> names_;
};

TEST_F(MmrRecall, LambdaTradesRelevanceForDiversity) {
  EXPECT_EQ(names(memory_->recall_query("r", fused(), true, true, nullptr, nullptr)),
            "x1 x2 x3 x4 ");
  // x1 leads with cosine 0.995. Then x2 scores 0.5 * 0.993 - 0.5 * 0.9998 = -0.003, x3 scores 0.5
  // * 0.6 - 0.5 * 0.517 = 0.041 and x4 scores 0 - 0.5 * 0.0995 = -0.050, so x3 overtakes the near
  // twin x2.
  EXPECT_EQ(mmr(fused(), 3, 0.5f), "x1 x3 x2 ");
  EXPECT_EQ(mmr(fused(), 3, 1.0f), "x1 x2 x3 ");
  // At lambda 0 relevance has no weight: the first pick is a tie that falls to the fused order,
  // then x4 is least like x1 (0.0995), then x3 (0.517) beats x2 (0.9998).
  EXPECT_EQ(mmr(fused(), 3, 0.0f), "x1 x4 x3 ");
  EXPECT_EQ(mmr(fused(), 10, 0.5f), "x1 x3 x2 x4 ");
  // The selection cannot reach past its candidates: with two fetched, x3 is absent although ten
  // picks are asked for.
  EXPECT_EQ(mmr(fused(2), 10, 0.5f), "x1 x2 ");

  // MMR changes which hits come back and their order, but each hit keeps the relevance and
  // distance of the fused recall, not its MMR score.
  auto plain = memory_->recall_query("r", fused(), true, true, nullptr, nullptr);
  auto picked = memory_->recall_mmr("r", fused(), MmrRequest{3, 0.5f}, nullptr);
  ASSERT_TRUE(plain && picked);
  for (const UnsealedAtom& hit : *picked) {
    const auto same = std::find_if(plain->begin(), plain->end(),
                                   [&](const UnsealedAtom& p) { return p.id == hit.id; });
    ASSERT_NE(same, plain->end());
    EXPECT_EQ(hit.relevance, same->relevance);
    EXPECT_EQ(hit.distance, same->distance);
  }
}

TEST_F(MmrRecall, TheRequestIsRefusedBeforeAnythingIsEmbedded) {
  struct Case {
    float lambda;
    std::uint64_t fetch_k, k;
    bool graph;
    const char* expected;
  };
  const char* lambda_range = "MMR lambda must be finite and between 0 and 1";
  // A zero k or a zero candidate count is no error: it gives an empty answer, also without
  // embedding the query.
  const Case cases[] = {
      {-0.01f, 4, 3, false, lambda_range},
      {1.01f, 4, 3, false, lambda_range},
      {kMmrNaN, 4, 3, false, lambda_range},
      {kMmrInf, 4, 3, false, lambda_range},
      {0.5f, 4097, 3, false, "MMR candidate count exceeds the work limit of 4096"},
      {0.5f, 4, 3, true, "MMR recall does not support graph expansion"},
      {0.5f, 4, 0, false, ""},
      {0.5f, 0, 3, false, ""},
  };
  for (const Case& c : cases) {
    RecallQuery q = fused(c.fetch_k);
    // With the vector removed and a text set, a recall that got past admission would have to call
    // the embedder, which makes the zero count below meaningful. The fixture's own atoms brought
    // their vectors and added no calls.
    q.embedding.reset();
    q.text = "x1";
    if (c.graph) q.graph_expand = GraphExpand{{}, 1, 10};
    EXPECT_EQ(mmr(std::move(q), c.k, c.lambda), c.expected) << c.lambda << " " << c.fetch_k;
  }
  EXPECT_EQ(embedder_->calls, 0);
  // Both ends of the lambda range and exactly 4096 candidates are accepted, though the region
  // holds four atoms.
  for (float lambda : {0.0f, 1.0f}) {
    RecallQuery q = fused(4096);
    EXPECT_EQ(mmr(std::move(q), 3, lambda), lambda == 0 ? "x1 x4 x3 " : "x1 x2 x3 ");
  }
}

TEST_F(MmrRecall, TheRegionsShapeBoundsTheWork) {
  ASSERT_TRUE(memory_->create_region("l2", mock(2, EmbeddingMetric::L2)));
  ASSERT_TRUE(memory_->create_region("inner", mock(2, EmbeddingMetric::Inner)));
  // embedder_ now points to the wide region's embedder, so the call count checked further down is
  // that one's.
  ASSERT_TRUE(memory_->create_region("wide", embedder_ = scripted(1025)));
  ASSERT_TRUE(memory_->create_region("five", scripted(5)));
  struct Case {
    const char* region;
    std::uint64_t fetch_k, k;
    const char* expected;
  };
  // Sizes sit on both sides of each limit. Vector bytes are candidates * dim * 4: 4096 * 1025 * 4
  // = 16793600 is over, 4092 * 1025 * 4 = 16777200 fits. Similarity components are candidates * k
  // * dim: 4096 * 4096 * 5 = 83886080 is over, 4096 * 3276 * 5 = 67092480 fits.
  const Case cases[] = {
      {"l2", 4, 3, "MMR recall currently requires a cosine region"},
      {"inner", 4, 3, "MMR recall currently requires a cosine region"},
      {"wide", 4096, 1, "MMR candidate-vector bytes exceeds the work limit of 16777216"},
      {"wide", 4092, 1, "ok"},
      {"five", 4096, 4096, "MMR similarity components exceeds the work limit of 67108864"},
      {"five", 4096, 3276, "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(memory_->preflight_mmr(c.region, c.k, c.fetch_k, 0.5f)), c.expected)
        << c.region;
    // Accepted sizes stop at preflight; refused ones must give the same message from the real
    // recall, so the two cannot drift apart.
    if (std::string_view(c.expected) == "ok") continue;
    RecallQuery q;
    q.text = "anything";
    q.k = c.fetch_k;
    EXPECT_EQ(outcome(memory_->recall_mmr(c.region, std::move(q), MmrRequest{c.k, 0.5f}, nullptr)),
              c.expected)
        << c.region;
  }
  EXPECT_EQ(embedder_->calls, 0);
  const auto wide = memory_->find_attachment("wide");
  ASSERT_TRUE(wide);
  // A refused recall must not leave the region marked as in use.
  EXPECT_FALSE(core_->region_in_use(static_cast<std::uint64_t>(wide->region_id)));
  EXPECT_EQ(outcome(memory_->preflight_mmr("absent", 3, 20, 0.5f)),
            "region 'absent' not found (call create_region first)");
  // A k of 0 is answered before the region is looked up, so even an absent region passes.
  EXPECT_EQ(outcome(memory_->preflight_mmr("absent", 0, 20, 0.5f)), "ok");
  EXPECT_EQ(outcome(memory_->preflight_mmr("r", 3, 20, 2.0f)),
            "MMR lambda must be finite and between 0 and 1");
  // Without the caller-side fetch_k cap the driver still refuses sizes that
  // do not fit 64 bits.
  RecallQuery huge = fused(std::uint64_t{1} << 62);
  // 2^62 candidates of two 4-byte floats come to 2^65 bytes. Passing the request straight to
  // recall_query goes round the 4096 cap that recall_mmr applies.
  const MmrRequest request{3, 0.5f};
  EXPECT_EQ(outcome(memory_->recall_query("r", std::move(huge), true, true, &request, nullptr)),
            "MMR candidate-vector size overflow");
}

// The spans borrow the vectors' storage, so the argument must outlive every use of the result;
// passing a temporary would leave them dangling.
std::vector<std::span<const float>> views(const std::vector<std::vector<float>>& vectors) {
  return {vectors.begin(), vectors.end()};
}

TEST(MmrOrder, RedundancyZeroVectorsAndShortLists) {
  const std::vector<float> query = {1, 0};
  // Twins: once one is picked the other's redundancy is 1 and a candidate
  // with a higher score wins.
  const std::vector<std::vector<float>> twins = {{1, 0}, {1, 0}, {0, 1}};
  // Index 0 wins the first tie at 0.3. Its twin then scores 0.3 * 1 - 0.7 * 1 = -0.4, while index
  // 2 scores 0 - 0 = 0 and goes ahead.
  auto order = mmr_order(views(twins), query, 0.3f, 3, nullptr);
  ASSERT_TRUE(order);
  EXPECT_EQ(*order, (std::vector<std::size_t>{0, 2, 1}));
  auto twin = cosine_similarity(twins[0], twins[1], nullptr);
  ASSERT_TRUE(twin);
  EXPECT_DOUBLE_EQ(*twin, 1.0);
  // A zero vector has no direction, and dividing by its norm would give NaN, which breaks score
  // comparisons; the similarity is defined as 0 instead.
  const std::vector<float> zero = {0, 0};
  EXPECT_EQ(*cosine_similarity(zero, query, nullptr), 0.0);
  EXPECT_EQ(*cosine_similarity(zero, zero, nullptr), 0.0);
  // Ties keep the fused order; fewer candidates than k returns them all.
  const std::vector<std::vector<float>> tied = {{0, 0}, {0, 1}, {0, 2}};
  EXPECT_EQ(*mmr_order(views(tied), query, 1.0f, 10, nullptr),
            (std::vector<std::size_t>{0, 1, 2}));
  // Zero picks is a successful empty order, not an error.
  EXPECT_TRUE(mmr_order(views(tied), query, 0.5f, 0, nullptr)->empty());
  auto cancel = std::make_shared<CancelToken>();
  cancel->trip();
  EXPECT_EQ(outcome(mmr_order(views(twins), query, 0.5f, 2, cancel)),
            "the operation was cancelled");
  EXPECT_EQ(outcome(cosine_similarity(query, query, cancel)), "the operation was cancelled");
}

// Components that differ without a pattern, some repeated (ties), some
// tiny or huge, a few vectors all zero.
std::vector<std::vector<float>> mmr_panel_vectors(std::size_t count, std::size_t dim,
                                                  std::uint64_t seed) {
  std::vector<std::vector<float>> vectors(count, std::vector<float>(dim));
  // This is the state of an xorshift generator, which would stay at zero once there; adding 1
  // keeps seed 0 usable. Equal arguments give equal vectors, so a failure can be replayed from its
  // seed.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (std::size_t i = 0; i < count; ++i) {
    // This test comes before the twin rule, so index 59, which meets both, stays zero. Index 38
    // copies the zero vector at 37, giving repeated zero vectors too.
    if (i % 11 == 4) continue;  // zero vector
    if (i % 7 == 3 && i > 0) {
      vectors[i] = vectors[i - 1];  // a twin of its neighbour
      continue;
    }
    for (float& c : vectors[i]) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      // Remainders 0 to 2000 map to -1 to 1 in steps of 0.001, coarse enough for values to recur.
      c = static_cast<float>(x % 2001) / 1000.0f - 1.0f;
      if (x % 13 == 0) c *= 1e-30f;
      // The square of 1e30 is beyond float's range and that of 1e-30 is below it, so both roads
      // must cope with sums that do not fit single precision.
      if (x % 17 == 0) c *= 1e30f;
    }
  }
  return vectors;
}

TEST(MmrOrder, PanelsPickAsThePairwiseRoad) {
  struct Case {
    std::size_t count, dim;
    float lambda;
    std::uint64_t k;
  };
  // The counts fall below, on and just past multiples of eight, and k is below, equal to or above
  // the count, so full and partly filled groups are both compared.
  const Case cases[] = {{1, 3, 0.5f, 4},    {7, 1, 0.5f, 7},   {8, 16, 0.3f, 5},
                        {9, 16, 0.0f, 9},   {33, 5, 1.0f, 10}, {100, 24, 0.5f, 10},
                        {257, 384, 0.7f, 20}, {64, 2, 0.5f, 64}};
  for (const Case& c : cases) {
    for (std::uint64_t seed : {1u, 2u, 3u}) {
      const auto vectors = mmr_panel_vectors(c.count, c.dim, seed);
      // Another seed keeps the query from equalling the first candidate. Its single vector has
      // index 0, which neither the zero rule nor the twin rule touches.
      const auto query = mmr_panel_vectors(1, c.dim, seed + 100).front();
      auto panels = mmr_order(views(vectors), query, c.lambda, c.k, nullptr);
      auto pairwise = mmr_order_pairwise(views(vectors), query, c.lambda, c.k, nullptr);
      ASSERT_TRUE(panels && pairwise);
      EXPECT_EQ(*panels, *pairwise) << fmt::format("{} x {} lambda {} k {} seed {}", c.count,
                                                   c.dim, c.lambda, c.k, seed);
    }
  }
  // Lengths that differ take the pairwise road: the shorter length counts.
  const std::vector<std::vector<float>> ragged = {{1, 0, 5}, {0, 1}, {1, 1}};
  const std::vector<float> query = {1, 0};
  EXPECT_EQ(*mmr_order(views(ragged), query, 0.5f, 3, nullptr),
            *mmr_order_pairwise(views(ragged), query, 0.5f, 3, nullptr));
}

// Just the id is set, which is enough for the selection to find vectors; the ids may repeat or
// name no atom.
std::vector<UnsealedAtom> hits_of(std::initializer_list<std::int64_t> ids) {
  std::vector<UnsealedAtom> hits;
  for (std::int64_t id : ids) {
    UnsealedAtom hit;
    hit.id = id;
    hits.push_back(std::move(hit));
  }
  return hits;
}

// The parameter is true for an encrypted region and false for a plaintext one. Atoms 1 to 3 get
// vectors (1, id), so their cosine to the query (1, 0) falls as the id grows: 0.707, 0.447, 0.316.
class MmrReads : public ::testing::TestWithParam<bool> {
 protected:
  MmrReads() : region_(engine_.memory(), "notes", GetParam()) {
    for (std::int64_t id = 1; id <= 3; ++id) {
      PlantedAtom atom = planted(id);
      atom.vector = std::vector<float>{1, static_cast<float>(id)};
      region_.plant(atom);
    }
  }

  Result<std::vector<UnsealedAtom>, MemoryError> select(std::vector<UnsealedAtom> hits) {
    const RegionAttachment attachment = *engine_.memory().find_attachment("notes");
    const std::vector<float> query = {1, 0};
    return mmr_select(engine_.memory(), "notes", attachment, std::move(hits), 0.5f, query, 3,
                      nullptr);
  }
  std::string ids(const Result<std::vector<UnsealedAtom>, MemoryError>& hits) {
    if (!hits) return hits.error().message();
    std::string out;
    for (const UnsealedAtom& hit : *hits) out += fmt::format("{} ", hit.id);
    return out;
  }

  // region_ is built on engine_'s memory, so engine_ must be declared first; it is then also
  // destroyed last.
  EngineOnFile engine_;
  PlantedRegion region_;
};

TEST_P(MmrReads, AtomsGoneBeforeTheReadAreLeftOutOrRefused) {
  // The order follows the vectors, not the list: 1 leads, then 2 scores 0.224 - 0.474 = -0.251
  // against 0.158 - 0.447 = -0.289 for 3.
  EXPECT_EQ(ids(select(hits_of({3, 1, 3, 2}))), "1 2 3 ");
  region_.plant(planted(4, 1'000));
  // The region kinds differ for an atom no longer live: the plaintext read drops it and goes on,
  // the encrypted one refuses the whole selection.
  EXPECT_EQ(ids(select(hits_of({1, 4, 2}))),
            GetParam() ? "atom 4 is not live in region 'notes'" : "1 2 ");
  EXPECT_EQ(ids(select(hits_of({}))), "");
  auto cancel = std::make_shared<CancelToken>();
  cancel->trip();
  const RegionAttachment attachment = *engine_.memory().find_attachment("notes");
  const std::vector<float> query = {1, 0};
  EXPECT_EQ(outcome(mmr_select(engine_.memory(), "notes", attachment, hits_of({1, 2}), 0.5f,
                               query, 2, cancel)),
            "the operation was cancelled");
  // What follows concerns atom keys, which matter to the encrypted kind alone.
  if (!GetParam()) return;
  region_.erase_key(2);
  EXPECT_EQ(ids(select(hits_of({1, 2}))), "atom 2 is not live in region 'notes'");
  EXPECT_EQ(ids(select(hits_of({-5, 1}))), "atom id -5 cannot name an atom key");
}

TEST_P(MmrReads, AChunkBeyondItsReservationFailsAndEmptiesTheBudget) {
  if (GetParam()) GTEST_SKIP() << "the plaintext chunk's accounting is what is shown";
  // The maximum stays fixed while the remainder varies, so a budget can start partly spent.
  const auto budget_of = [](std::uint64_t remaining) {
    auto budget = std::make_shared<ReadBudget>();
    budget->max_value = 1'000'000;
    budget->remaining = remaining;
    return budget;
  };
  // What the chunk query reads for atom 1: all it used but the vector's
  // own 8-byte charge.
  auto measure = budget_of(1'000'000);
  {
    BudgetScope scope(BudgetStack::Rows, measure);
    ASSERT_EQ(ids(select(hits_of({1}))), "1 ");
  }
  // The 8 bytes are the charge for atom 1's vector, two 4-byte floats. Measuring the rest, instead
  // of writing a number, keeps the test valid when the row layout changes.
  const std::uint64_t row_bytes = 1'000'000 - measure->remaining.load() - 8;
  // A parent holding exactly that lets the first lookup through and refuses
  // the second; what the chunk used is taken from the parent.
  auto budget = budget_of(row_bytes);
  {
    BudgetScope scope(BudgetStack::Rows, budget);
    const std::string refused = ids(select(hits_of({1, 2})));
    EXPECT_TRUE(refused.starts_with("memory read limit exceeded: ")) << refused;
  }
  EXPECT_EQ(budget->remaining.load(), 0u);
}

// The recall's selection over the vectors its window statement kept (a
// plaintext region) picks what the selection over vectors read back picks
// from the same fused hits: ids, order and ties (atoms sharing a vector,
// a zero vector, one atom far from every other).
TEST_P(MmrReads, KeptVectorsPickAsVectorsReadBack) {
  // With the three atoms of the fixture the region holds 43, the largest fetch_k below. The
  // formula repeats after 33 ids, so atoms 10 and 43 share (-1, 1), and atom 18 works out to a
  // zero vector beside the explicit one at 23.
  for (std::int64_t id = 10; id < 50; ++id) {
    PlantedAtom atom = planted(id);
    const float x = static_cast<float>((id * 7) % 11) - 5.0f;
    atom.vector = id == 23   ? std::vector<float>{0, 0}
                  : id == 31 ? std::vector<float>{-40, 3}
                             : std::vector<float>{x, static_cast<float>(id % 3)};
    region_.plant(atom);
  }
  const RegionAttachment attachment = *engine_.memory().find_attachment("notes");
  struct Case {
    std::uint64_t fetch_k;
    std::uint64_t k;
    float lambda;
    std::vector<float> query;
  };
  const Case cases[] = {
      {40, 10, 0.5f, {1, 0}},  {43, 43, 0.5f, {1, 0}}, {20, 5, 0.0f, {0.3f, 1}},
      {20, 5, 1.0f, {0.3f, 1}}, {12, 12, 0.7f, {-1, 0}}, {1, 1, 0.5f, {1, 1}},
  };
  for (const Case& c : cases) {
    RecallQuery q;
    q.embedding = c.query;
    q.k = c.fetch_k;
    q.weights = FusionWeights{1, 0, 0, 0};
    // Both roads need the same query and each consumes its own, hence the copy.
    RecallQuery fused_query = q;
    auto fused = engine_.memory().recall_query("notes", std::move(fused_query), false, false,
                                               nullptr, nullptr);
    ASSERT_TRUE(fused) << fused.error().message();
    // Without a KeptVectors argument the selection reads the vectors from the region, while the
    // recall below runs fusion and selection in one call.
    const std::string read_back = ids(mmr_select(engine_.memory(), "notes", attachment,
                                                 std::move(*fused), c.lambda, c.query, c.k,
                                                 nullptr));
    const std::string kept =
        ids(engine_.memory().recall_mmr("notes", std::move(q), MmrRequest{c.k, c.lambda}, nullptr));
    EXPECT_EQ(kept, read_back) << fmt::format("fetch_k {} k {} lambda {}", c.fetch_k, c.k,
                                              c.lambda);
    // Two empty answers would compare equal, so an empty one is ruled out.
    EXPECT_NE(kept, "");
  }
  if (GetParam()) return;
  // Kept values are checked as read-back ones are; a hit without one is
  // left out as an atom gone before the read.
  KeptVectors kept;
  // The kept vector differs from the planted (1, 1), and atom 2's kept value is a text although
  // its row holds a proper vector. The refusal expected for atom 2 thus shows that the kept value
  // is the one examined.
  kept.by_id[1] = sql::Value::vector({1, 0.5f});
  kept.by_id[2] = sql::Value::text("no vector");
  const std::vector<float> query = {1, 0};
  // Atom 3 is live in the region, so its absence shows that a missing kept value is not fetched
  // from the table.
  EXPECT_EQ(ids(mmr_select(engine_.memory(), "notes", attachment, hits_of({1, 3}), 0.5f, query, 2,
                           nullptr, &kept)),
            "1 ");
  EXPECT_EQ(ids(mmr_select(engine_.memory(), "notes", attachment, hits_of({1, 2}), 0.5f, query, 2,
                           nullptr, &kept)),
            "stored embedding for atom 2 is not a vector: Text(\"no vector\")");
}

// GoogleTest allows only letters, digits and underscores in these names.
INSTANTIATE_TEST_SUITE_P(BothRegionKinds, MmrReads, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

TEST(SealedMmrReads, AStoredVectorWithANonFiniteComponentIsRefused) {
  EngineOnFile engine;
  PlantedRegion region(engine.memory(), "notes", true);
  PlantedAtom atom = planted(1);
  // The bad component comes second, and the message counts from 0, hence index 1. One such value
  // would turn the similarities computed from it into NaN.
  atom.vector = std::vector<float>{0.5f, kMmrNaN};
  region.plant(atom);
  const RegionAttachment attachment = *engine.memory().find_attachment("notes");
  const std::vector<float> query = {1, 0};
  EXPECT_EQ(outcome(mmr_select(engine.memory(), "notes", attachment, hits_of({1}), 0.5f, query, 1,
                               nullptr)),
            "stored embedding for region 'notes' has a non-finite component at index 1");
}

}  // namespace
}  // namespace orvanta::mem::test
