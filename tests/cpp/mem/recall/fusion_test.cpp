// Fusion of the candidate window and reranking: the normalisation rules,
// the orders, the RRF constant and the reranker's faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "mem/recall/fusion.h"
#include "mem/recall_fixture.h"

namespace orvanta::mem::test {
namespace {

// Follows a recall's candidate window from raw values to ranked hits. component_scores turns
// distance, keyword score, age and importance into one weighted relevance per candidate;
// score_candidates orders by it and keeps k; fuse_reranker_scores ranks the window, asks a
// reranker about the texts and merges or replaces the scores. Windows are handed over by move, so
// each call gets a newly built one. Times are measured against one fixed anchor, which keeps
// recency independent of the clock.
constexpr std::int64_t kAnchor = 10'000'000'000'000;
// In microseconds: 30 days × 86,400 seconds × 1,000,000.
constexpr std::int64_t kThirtyDays = 2'592'000'000'000;

// Takes pointers because the elements of an initializer_list are const and could not be moved
// from. The candidates pointed to are left moved-from.
std::vector<RecallCandidate> list(std::initializer_list<RecallCandidate*> items) {
  std::vector<RecallCandidate> out;
  for (RecallCandidate* item : items) out.push_back(std::move(*item));
  return out;
}

TEST(ComponentScores, normalisation_rules) {
  // Each of these sets one weight to 1 and the rest to 0, so the expected result is that
  // component's normalised score itself.
  const FusionWeights semantic{1, 0, 0, 0};
  const FusionWeights keyword{0, 1, 0, 0};
  const FusionWeights recency{0, 0, 1, 0};
  const FusionWeights importance{0, 0, 0, 1};
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing.
    std::vector<RecallCandidate> (*window)();
    FusionWeights weights;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {"distances 0.2 and 0.6", [] {
         // The nearest candidate scores 1 and the furthest 0, with the distances between them
         // scaled linearly.
         auto a = candidate(1, 0.2f), b = candidate(2, 0.6f);
         return list({&a, &b});
       }, semantic, {1, 0}},
      {"one shared distance scores 0, not 1", [] {
         // The range is 0 here, so there is nothing to divide by; the rule is 0 for both.
         auto a = candidate(1, 0.5f), b = candidate(2, 0.5f);
         return list({&a, &b});
       }, semantic, {0, 0}},
      {"one candidate: semantic 0", [] {
         auto a = candidate(1, 0.3f, 0, 0.7f);
         return list({&a});
       }, semantic, {0}},
      {"one candidate: importance 0", [] {
         auto a = candidate(1, 0.3f, 0, 0.7f);
         return list({&a});
       }, importance, {0}},
      {"no distance: semantic 0", [] {
         // A missing distance takes no part in the range: 0.1 and 0.9 still score 1 and 0, and the
         // candidate without one gets 0.
         auto a = candidate(1, 0.1f), b = candidate(2, std::nullopt), c = candidate(3, 0.9f);
         return list({&a, &b, &c});
       }, semantic, {1, 0, 0}},
      {"no keyword match: 0 whatever the weight", [] {
         // The window's keyword maximum is 0. Dividing by it would give NaN, which even a huge
         // weight must not bring into the score.
         auto a = candidate(1, 0.1f), b = candidate(2, 0.2f);
         return list({&a, &b});
       }, FusionWeights{0, 1e30f, 0, 0}, {0, 0}},
      {"keyword over the window maximum", [] {
         // Divided by the maximum only, with no minimum subtracted: 2.0 / 2.0 = 1 and 0.5 / 2.0 =
         // 0.25.
         auto a = candidate(1, 0.1f, 2.0f), b = candidate(2, 0.2f, 0.5f);
         return list({&a, &b});
       }, keyword, {1, 0.25f}},
      {"recency: 30 days halves, the future is exactly 1", [] {
         // A candidate dated after the anchor has a negative age; unclamped, the halving formula
         // would lift it above 1.
         auto a = candidate(1, 0.1f, 0, 0, kAnchor - kThirtyDays),
              b = candidate(2, 0.1f, 0, 0, kAnchor + 5), c = candidate(3, 0.1f, 0, 0, kAnchor);
         return list({&a, &b, &c});
       }, recency, {0.5f, 1, 1}},
      {"importance range", [] {
         // Importance is scaled over its range: for 0 between -1 and 3 that is (0 + 1) / (3 + 1) =
         // 0.25.
         auto a = candidate(1, 0.1f, 0, -1), b = candidate(2, 0.1f, 0, 3), c = candidate(3, 0.1f, 0, 0);
         return list({&a, &b, &c});
       }, importance, {0, 1, 0.25f}},
      {"negative weights follow the formula", [] {
         // The first has semantic 1 and importance 0, so -1 × 1 = -1; the second has semantic 0
         // and importance 1, so 0.5 × 1 = 0.5. Scores are not clamped at 0.
         auto a = candidate(1, 0.0f, 0, 0), b = candidate(2, 1.0f, 0, 1);
         return list({&a, &b});
       }, FusionWeights{-1, 0, 0, 0.5f}, {-1, 0.5f}},
      {"distances spanning the f32 range", [] {
         // The range is 6e38, more than a float can hold (about 3.4e38). Subtracting in float
         // would give infinity and lose the 0.5 of the middle candidate.
         auto a = candidate(1, -3e38f), b = candidate(2, 3e38f), c = candidate(3, 0.0f);
         return list({&a, &b, &c});
       }, semantic, {1, 0, 0.5f}},
  };
  for (const Case& c : cases) {
    const std::vector<RecallCandidate> window = c.window();
    // The scores come back in window order, one per candidate, not sorted.
    const std::vector<float> got = component_scores(window, c.weights, kAnchor);
    ASSERT_EQ(got.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], c.expected[i], 1e-6) << c.what << " #" << i;
  }
  EXPECT_TRUE(component_scores({}, semantic, kAnchor).empty());
}

TEST(ScoreCandidates, orders_ties_by_distance_then_id_and_keeps_k) {
  // Every fused score is 0: the two distances are equal.
  auto window = [] {
    auto a = candidate(5, std::nullopt), b = candidate(3, 0.4f), c = candidate(4, 0.4f),
         d = candidate(1, std::nullopt);
    return list({&a, &b, &c, &d});
  };
  // With a positive semantic weight, candidates that have a distance go before those without: 3
  // and 4, then 1 and 5. When the weight is zero or negative, as in the next two checks, presence
  // of a distance no longer counts and the id alone decides. A k of 10 above the window's 4 just
  // returns them all.
  EXPECT_EQ(ids_of(score_candidates(window(), FusionWeights{1, 0, 0, 0}, kAnchor, 10)),
            (std::vector<std::int64_t>{3, 4, 1, 5}));
  EXPECT_EQ(ids_of(score_candidates(window(), FusionWeights{0, 0, 0, 0}, kAnchor, 10)),
            (std::vector<std::int64_t>{1, 3, 4, 5}));
  EXPECT_EQ(ids_of(score_candidates(window(), FusionWeights{-1, 0, 0, 0}, kAnchor, 10)),
            (std::vector<std::int64_t>{1, 3, 4, 5}));
  // The cut to k comes after the ordering; cutting first would have kept 5 and 3.
  EXPECT_EQ(ids_of(score_candidates(window(), FusionWeights{1, 0, 0, 0}, kAnchor, 2)),
            (std::vector<std::int64_t>{3, 4}));

  // Relevance first; hits carry the candidate's fields and no graph depth.
  auto near = candidate(9, 0.0f, 0, 0.5f, 7, "near"), far = candidate(2, 1.0f, 0, 0.5f, 8, "far");
  // The far candidate is listed first and has the smaller id, so only relevance can put 9 ahead of
  // 2.
  const std::vector<UnsealedAtom> hits =
      score_candidates(list({&far, &near}), FusionWeights{1, 0, 0, 0}, kAnchor, 5);
  ASSERT_EQ(ids_of(hits), (std::vector<std::int64_t>{9, 2}));
  EXPECT_EQ(hits[0].text, "near");
  EXPECT_EQ(hits[0].relevance, 1.0f);
  EXPECT_EQ(hits[0].distance, 0.0f);
  EXPECT_EQ(hits[0].created_at, 7);
  EXPECT_EQ(hits[0].importance, 0.5f);
  EXPECT_FALSE(hits[0].graph_depth);
}

// The best k of a window are taken by a partial sort; they must be the
// first k of the whole window in the order above (relevance, then distance
// presence when the semantic weight counts, then id), with many ties.
TEST(ScoreCandidates, the_first_k_are_those_of_the_whole_order) {
  // Built anew for each use, with the same contents each time, because score_candidates consumes
  // its window while the reference order still needs one.
  const auto window = [] {
    std::vector<RecallCandidate> out;
    for (std::int64_t i = 0; i < 60; ++i) {
      // 61 is prime, so the 60 values of i give 60 different ids, for example 0, 37, 13. Without
      // duplicates the order has no remaining ties and a single right answer.
      const std::int64_t id = (i * 37) % 61;  // ids out of order
      // Few distinct values: scores tie in groups, some without a distance.
      out.push_back(candidate(id, i % 7 == 3 ? std::nullopt : std::optional<float>(0.1f * (i % 4)),
                              static_cast<float>(i % 3), static_cast<float>(i % 5),
                              kAnchor - kThirtyDays * (i % 2)));
    }
    return out;
  };
  for (const FusionWeights weights :
       {FusionWeights{1, 0, 0, 0}, FusionWeights{0, 1, 0, 0}, FusionWeights{1, 0.5f, 0.25f, 0.1f},
        FusionWeights{-1, 1, 0, 0}, FusionWeights{0, 0, 0, 0}}) {
    const std::vector<RecallCandidate> all = window();
    const std::vector<float> fused = component_scores(all, weights, kAnchor);
    std::vector<std::size_t> order(all.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      // Exact float comparison is meant: only scores that are equal to the bit fall through to the
      // next rule.
      if (fused[a] != fused[b]) return fused[a] > fused[b];
      const bool a_near = all[a].distance.has_value();
      if (weights.semantic > 0 && a_near != all[b].distance.has_value()) return a_near;
      return all[a].id < all[b].id;
    });
    // The sizes lie at both ends of the 60 candidates: a single hit, all but one, exactly all, and
    // one more than there are.
    for (const std::uint64_t k : {1, 2, 10, 59, 60, 61}) {
      const std::vector<UnsealedAtom> hits = score_candidates(window(), weights, kAnchor, k);
      ASSERT_EQ(hits.size(), std::min<std::size_t>(k, all.size()));
      for (std::size_t i = 0; i < hits.size(); ++i) {
        EXPECT_EQ(hits[i].id, all[order[i]].id) << "k " << k << " place " << i;
        // Demands bit equality, so score_candidates has to report the same float that
        // component_scores computes.
        EXPECT_EQ(hits[i].relevance, fused[order[i]]) << "k " << k << " place " << i;
      }
    }
  }
}

TEST(RrfConstant, refuses_what_cannot_give_finite_scores) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The best rank counts as 0 and contributes 1 / constant, so zero would give infinity. Negative
  // zero compares equal to zero and is refused with it.
  for (float bad : {0.0f, -1.0f, -0.0f, nan, inf, -inf}) {
    EXPECT_EQ(outcome(check_rrf_constant(RerankStrategy::Rrf, bad)),
              "reranker RRF constant must be finite and greater than zero")
        << bad;
  }
  // Positive and finite, yet its reciprocal is around 7e44, beyond the float range, so a check for
  // greater than zero alone would let it through.
  EXPECT_EQ(outcome(check_rrf_constant(RerankStrategy::Rrf, 1e-45f)),
            "reranker RRF constant exceeds the finite score range for 2 contributing rankings");
  EXPECT_EQ(outcome(check_rrf_constant(RerankStrategy::Rrf, 20.0f)), "ok");
  // Replace does not use the constant, so even NaN passes.
  EXPECT_EQ(outcome(check_rrf_constant(RerankStrategy::Replace, nan)), "ok");
}

// Ids count from 1 and distances from 0, so under a purely semantic weight the fused order is the
// order of the texts given.
std::vector<RecallCandidate> texts_window(const std::vector<std::string>& texts) {
  std::vector<RecallCandidate> out;
  for (std::size_t i = 0; i < texts.size(); ++i)
    out.push_back(candidate(static_cast<std::int64_t>(i + 1), static_cast<float>(i), 0, 0, 0,
                            texts[i]));
  return out;
}

TEST(FuseRerankerScores, rrf_and_replace) {
  // Fused order by distance: p1 .. p5; the reranker puts p5 first.
  auto reranker = ScriptedReranker::by_passage(
      {{"p1", 0.1f}, {"p2", 0.2f}, {"p3", 0.3f}, {"p4", 0.4f}, {"p5", 0.9f}});
  const FusionWeights semantic{1, 0, 0, 0};
  // Each candidate gets 1 / (20 + rank) from both rankings, with ranks from 0. p2 and p4 tie at
  // 1/21 + 1/23, about 0.09110, just above p3 with 2/22, about 0.09091, which therefore comes
  // last.
  auto rrf = fuse_reranker_scores(*reranker, texts_window({"p1", "p2", "p3", "p4", "p5"}),
                                  semantic, kAnchor, RerankStrategy::Rrf, 20.0f, "q", 5, nullptr);
  ASSERT_TRUE(rrf);
  // p1 (first by fusion, last by the reranker) and p5 (the reverse) tie at
  // 1/20 + 1/24: the smaller id first.
  ASSERT_EQ(ids_of(*rrf), (std::vector<std::int64_t>{1, 5, 2, 4, 3}));
  EXPECT_EQ((*rrf)[1].relevance, 1.0f / 24.0f + 1.0f / 20.0f);
  EXPECT_EQ((*rrf)[4].relevance, 1.0f / 22.0f + 1.0f / 22.0f);
  EXPECT_EQ(reranker->last_passages(), (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5"}));

  auto replace = ScriptedReranker::by_passage({{"a", 0.1f}, {"b", 0.9f}, {"c", 0.5f}, {"d", 0.5f}});
  auto replaced = fuse_reranker_scores(*replace, texts_window({"a", "b", "c", "d"}), semantic,
                                       kAnchor, RerankStrategy::Replace, 0.0f, "q", 3, nullptr);
  ASSERT_TRUE(replaced);
  // b leads with 0.9, c and d share 0.5 and come out as 3 before 4, and k = 3 drops a.
  EXPECT_EQ(ids_of(*replaced), (std::vector<std::int64_t>{2, 3, 4}));
  // Under Replace the relevance is the reranker's own score, with nothing of the fused score left
  // in it.
  EXPECT_EQ((*replaced)[0].relevance, 0.9f);
}

TEST(FuseRerankerScores, a_large_window_sends_the_256_best_in_window_order) {
  // 300 candidates; importance makes the even ids below 89 and every id from
  // 89 on the best 256 (44 odd ids below 89 are dropped).
  std::vector<RecallCandidate> window;
  for (std::int64_t id = 1; id <= 300; ++id) {
    // Ids 2 to 88 give 44 even ones and 89 to 300 give 212, together the 256 that may be sent.
    const bool dropped = id < 89 && id % 2 == 1;
    window.push_back(candidate(id, std::nullopt, 0, dropped ? 0.0f : 1.0f, 0,
                               fmt::format("t{}", id)));
  }
  // The reranker prefers exactly the dropped ones, which must not come back.
  auto reranker = std::make_shared<ScriptedReranker>(
      [](std::string_view, const std::vector<std::string>& passages) {
        std::vector<float> out;
        for (const std::string& passage : passages) {
          const int id = std::stoi(passage.substr(1));
          // Kept passages score their own id, so the highest id must win; a dropped one would
          // score 100 and show up among the hits.
          out.push_back(id < 89 && id % 2 == 1 ? 100.0f : static_cast<float>(id));
        }
        return Result<std::vector<float>, EmbedError>(std::move(out));
      });
  // k is 300, but a candidate that was not sent to the reranker is not added back, so 256 hits are
  // the most that can return.
  auto hits = fuse_reranker_scores(*reranker, std::move(window), FusionWeights{0, 0, 0, 1}, kAnchor,
                                   RerankStrategy::Replace, 0, "q", 300, nullptr);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 256u);
  const std::vector<std::string> sent = reranker->last_passages();
  ASSERT_EQ(sent.size(), 256u);
  EXPECT_EQ(sent.front(), "t2");
  // Places 0 to 43 hold the 44 even ids, so t88 is the last of them and t89 follows at place 44.
  EXPECT_EQ(sent[43], "t88");
  EXPECT_EQ(sent[44], "t89");
  EXPECT_EQ(sent.back(), "t300");
  for (const UnsealedAtom& hit : *hits) EXPECT_FALSE(hit.id < 89 && hit.id % 2 == 1) << hit.id;
  EXPECT_EQ(hits->front().id, 300);
}

TEST(FuseRerankerScores, faults_of_the_reranker) {
  struct Case {
    const char* what;
    ScriptedReranker::Script script;
    std::string message;
  };
  const Case cases[] = {
      {"three scores for four passages",
       [](std::string_view, const std::vector<std::string>&) {
         return Result<std::vector<float>, EmbedError>(std::vector<float>{1, 2, 3});
       },
       "reranker returned 3 scores for 4 passages"},
      {"NaN for the second passage",
       [](std::string_view, const std::vector<std::string>&) {
         // The message counts passages from 0, so the second one is named as passage 1.
         return Result<std::vector<float>, EmbedError>(
             std::vector<float>{1, std::numeric_limits<float>::quiet_NaN(), 2, 3});
       },
       "reranker returned a non-finite score for passage 1"},
      {"backend failure passes through",
       [](std::string_view, const std::vector<std::string>&) {
         return Result<std::vector<float>, EmbedError>(
             std::unexpected(EmbedError::backend("model offline")));
       },
       "model offline"},
  };
  for (const Case& c : cases) {
    ScriptedReranker reranker(c.script);
    auto hits = fuse_reranker_scores(reranker, texts_window({"a", "b", "c", "d"}), FusionWeights{},
                                     kAnchor, RerankStrategy::Rrf, 20, "q", 4, nullptr);
    ASSERT_FALSE(hits) << c.what;
    // A wrong count and a non-finite score are reported as Backend, the same kind as a failure the
    // reranker returns itself.
    EXPECT_EQ(hits.error().kind, EmbedError::Kind::Backend) << c.what;
    // This is the bare message field, without the "embedding backend error: " prefix that
    // MemoryError puts before it.
    EXPECT_EQ(hits.error().message, c.message) << c.what;
  }
  // No candidates: no call.
  auto reranker = ScriptedReranker::by_passage({});
  auto none = fuse_reranker_scores(*reranker, {}, FusionWeights{}, kAnchor, RerankStrategy::Rrf, 20,
                                   "q", 4, nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // An empty window has to return before the model is reached, not merely produce an empty result.
  EXPECT_EQ(reranker->calls(), 0);
}

}  // namespace
}  // namespace orvanta::mem::test
