// Memory::recall_query over a plaintext region and finish_recall_hits: the
// planted answers, reranking, request checks, filters, the bounded window,
// access stamps, cancellation, the result budget and concurrency.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <thread>

#include "mem/clock.h"
#include "mem/lifecycle/maintenance_fetch.h"
#include "mem/recall/read_limits.h"
#include "mem/recall/recall_hooks.h"
#include "mem/recall_fixture.h"
#include "mem/regions/attachment_registry.h"

namespace orvanta::mem::test {
namespace {

// NaN fails every ordered comparison, so a range check written as a plain comparison can let it
// through. The tests feed it wherever a finite number is demanded.
constexpr float kNoNumber = std::numeric_limits<float>::quiet_NaN();
// The table behind the region in these tests. They write to it directly to set expiry times.
constexpr std::string_view kTable = "memory_atoms_d2_l2";

struct Expected {
  std::int64_t id;
  float relevance;
};

// Compares count, order and relevance. The tolerance of 2e-6 allows for float rounding of the
// fused scores. A failed ASSERT leaves this helper and not the calling test, so the checks after
// the call still run.
void expect_hits(const Result<std::vector<UnsealedAtom>, MemoryError>& hits,
                 const std::vector<Expected>& expected) {
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*hits)[i].id, expected[i].id) << "#" << i;
    ASSERT_TRUE((*hits)[i].relevance) << "#" << i;
    EXPECT_NEAR(*(*hits)[i].relevance, expected[i].relevance, 2e-6) << "#" << i;
  }
}

// The atoms are told apart by text and place: a1 repeats "apple" three times but is farthest away,
// a2 does not contain the word, a3 has the highest importance, and a4 is at the query point.
TEST(RecallQuery, planted_set_answers) {
  RecallSet p;
  // Importance lifts a3 over the nearest atom.
  expect_hits(p.recall(RecallSet::query(4, kPlantedWeights)),
              {{p.a3, 0.791832f}, {p.a4, 0.784034f}, {p.a1, 0.35f}, {p.a2, 0.25f}});
  // Default weights, atoms just written (recency 1.0).
  expect_hits(p.recall(RecallSet::query(4)),
              {{p.a4, 0.847689f}, {p.a3, 0.832054f}, {p.a1, 0.4375f}, {p.a2, 0.425f}});
  // The hits carry their distances and stored fields.
  auto hits = p.recall(RecallSet::query(4, kPlantedWeights));
  ASSERT_TRUE(hits);
  EXPECT_EQ((*hits)[0].distance, 1.0f);
  EXPECT_EQ((*hits)[1].distance, 0.0f);
  EXPECT_EQ((*hits)[0].text, "green apple");
  EXPECT_EQ((*hits)[0].importance, 1.0f);
  EXPECT_FALSE((*hits)[0].graph_depth);

  // Without text the keyword component is 0 and a reranker is not called.
  auto reranker = ScriptedReranker::by_passage({{"blue sky", 0.9f}});
  // This reranker would lift "blue sky" to the top under Replace, so a call made by mistake would
  // change the order below as well as the call count.
  p.memory().set_reranker(reranker, RerankStrategy::Replace, 20);
  // Dropping the text removes the keyword share and nothing else: a2 keeps its 0.25 since it had
  // no match, a1 falls from 0.35 to 0.05, and a4 passes a3 again.
  expect_hits(p.recall(RecallSet::query(4, kPlantedWeights, std::nullopt)),
              {{p.a4, 0.6f}, {p.a3, 0.575f}, {p.a2, 0.25f}, {p.a1, 0.05f}});
  EXPECT_EQ(reranker->calls(), 0);
  // These queries carry their own vector, so the embedder has nothing to do.
  EXPECT_EQ(p.embedder().calls, 0);
  // k larger than every limit: the clamped window reads every row.
  auto all = p.recall(RecallSet::query(std::uint64_t{1} << 62, kPlantedWeights));
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->size(), 4u);
}

// Rrf sums 1 / (constant + place) over the fused order and the reranker's order, with places
// counted from 0. The fused order is a3, a4, a1, a2 and the reranker's a2, a4, a1, a3. So a4 is
// second in both, 2/21, and a1 third in both, 2/22.
TEST(RecallQuery, reranking_of_the_planted_set) {
  RecallSet p;
  auto reranker = ScriptedReranker::by_passage({{"blue sky", 0.9f},
                                                {"red apple pie", 0.5f},
                                                {"apple apple apple", 0.3f},
                                                {"green apple", 0.1f}});
  p.memory().set_reranker(reranker, RerankStrategy::Rrf, 20);
  // a2 and a3 tie at 1/20 + 1/23: the smaller id first, whatever their
  // window places or distances.
  expect_hits(p.recall(RecallSet::query(4, kPlantedWeights)),
              {{p.a4, 2.0f / 21.0f},
               {p.a2, 1.0f / 23.0f + 1.0f / 20.0f},
               {p.a3, 1.0f / 20.0f + 1.0f / 23.0f},
               {p.a1, 2.0f / 22.0f}});
  // The passages reach the reranker in window order, nearest first, and not in the fused order,
  // which would begin with "green apple".
  EXPECT_EQ(reranker->last_passages(),
            (std::vector<std::string>{"red apple pie", "green apple", "blue sky",
                                      "apple apple apple"}));

  p.memory().set_reranker(reranker, RerankStrategy::Replace, 20);
  // The cut to k has to follow the reranking: a2 is last in the fused order, so cutting to 2
  // beforehand would drop the atom the reranker puts first.
  auto replaced = p.recall(RecallSet::query(2, kPlantedWeights));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(ids_of(*replaced), (std::vector<std::int64_t>{p.a2, p.a4}));

  // The shipped mock counts query words in each passage: a1 3, a3 and a4 1
  // (the smaller id first), a2 0.
  p.memory().set_reranker(std::make_shared<MockReranker>(), RerankStrategy::Replace, 20);
  auto mocked = p.recall(RecallSet::query(4, kPlantedWeights));
  ASSERT_TRUE(mocked);
  EXPECT_EQ(ids_of(*mocked), (std::vector<std::int64_t>{p.a1, p.a3, p.a4, p.a2}));
  // Replace hands the reranker's score on as the relevance without scaling it.
  EXPECT_EQ(mocked->front().relevance, 3.0f);

  // Evolve's recall (no reranker) fuses linearly.
  auto linear = p.recall(RecallSet::query(4, kPlantedWeights), false, false);
  ASSERT_TRUE(linear);
  EXPECT_EQ(ids_of(*linear), (std::vector<std::int64_t>{p.a3, p.a4, p.a1, p.a2}));
}

// Each row pairs a request with its outcome. The checks have an order too: a k of 0 answers before
// the weights and the missing text are looked at, which is why its row succeeds with NaN weights.
TEST(RecallQuery, request_checks) {
  RecallSet p;
  // Without a vector the embedder has to be asked, which makes this the row that shows a valid
  // text-only request passes.
  const auto text_only = [](FusionWeights weights = {}) {
    RecallQuery q = RecallSet::query(4, weights);
    q.embedding.reset();
    return q;
  };
  struct Case {
    const char* what;
    std::function<RecallQuery()> query;
    std::string outcome;  // "ok" or the message
  };
  // The overflow rows use weights that are finite one by one: four times 1e38 is 4e38 and twice
  // -3e38 is -6e38, both outside the float range of about 3.4e38. The sum must therefore be
  // checked as well as the parts.
  const std::vector<Case> cases = {
      {"k 0 with NaN weights and no text",
       [] {
         RecallQuery q;
         q.weights = {kNoNumber, kNoNumber, 0, 0};
         return q;
       },
       "ok"},
      {"NaN weight",
       [] { return RecallSet::query(4, {kNoNumber, 0, 0, 0}); },
       "recall fusion weight 'semantic' must be finite"},
      {"infinite recency",
       [] {
         return RecallSet::query(4, {0, 0, std::numeric_limits<float>::infinity(), 0});
       },
       "recall fusion weight 'recency' must be finite"},
      {"weights overflowing",
       [] { return RecallSet::query(4, {1e38f, 1e38f, 1e38f, 1e38f}); },
       "recall fusion weights exceed the finite score range"},
      {"negative weights overflowing",
       [] { return RecallSet::query(4, {-3e38f, -3e38f, 0, 0}); },
       "recall fusion weights exceed the finite score range"},
      {"negative weights accepted", [] { return RecallSet::query(4, {-1, -0.5f, 0, 1}); },
       "ok"},
      {"neither text nor embedding",
       [] {
         RecallQuery q = RecallSet::query(4, {}, std::nullopt);
         q.embedding.reset();
         return q;
       },
       "recall requires either text or embedding"},
      {"vector of length 3",
       [] {
         RecallQuery q = RecallSet::query(4);
         q.embedding = std::vector<float>{1, 0, 0};
         return q;
       },
       "region 'r' exists with dim 2, embedder has dim 3"},
      {"NaN component",
       [] {
         RecallQuery q = RecallSet::query(4);
         q.embedding = std::vector<float>{1, kNoNumber};
         return q;
       },
       "query embedding for region 'r' has a non-finite component at index 1"},
      {"graph expansion without edges adds nothing", [] {
         RecallQuery q = RecallSet::query(4);
         q.graph_expand = GraphExpand{{}, 2, 100};
         return q;
       },
       "ok"},
      {"graph expansion of depth 0 adds nothing", [] {
         RecallQuery q = RecallSet::query(4);
         q.graph_expand = GraphExpand{{}, 0, 100};
         return q;
       },
       "ok"},
      {"text only", [&] { return text_only(); }, "ok"},
  };
  for (const Case& c : cases) {
    // Taken before the recall so that a refused request can be shown to have cost no embedder
    // call.
    const int calls = p.embedder().calls;
    RecallQuery q = c.query();
    // Read now because the query is moved into the recall below.
    const bool k_zero = q.k == 0;
    auto hits = p.recall(std::move(q));
    EXPECT_EQ(outcome(hits), c.outcome) << c.what;
    if (k_zero) {
      EXPECT_TRUE(hits && hits->empty()) << c.what;
    }
    if (c.outcome != "ok") {
      EXPECT_EQ(p.embedder().calls, calls) << c.what;
    }
  }

  // MMR recall is refused before anything is pinned: the region is l2.
  const MmrRequest mmr{2, 0.5f};
  EXPECT_EQ(outcome(p.memory().recall_query("r", RecallSet::query(4), true, true, &mmr,
                                            nullptr)),
            "MMR recall currently requires a cosine region");
  // Region resolution comes first, also for k 0; names fold to lower case.
  RecallQuery zero;
  EXPECT_EQ(outcome(p.memory().recall_query("nope", zero, true, true, nullptr, nullptr)),
            "region 'nope' not found (call create_region first)");
  // A second engine over the same core sees the stored region but holds no embedder for it, which
  // is a different error from an unknown name.
  auto other = open_memory(p.core());
  EXPECT_EQ(outcome(other->recall_query("r", zero, true, true, nullptr, nullptr)),
            "region 'r' exists but is not attached to an embedder in this engine (call "
            "attach_existing_region first)");
  EXPECT_EQ(outcome(p.memory().recall_query("R", RecallSet::query(1), true, true, nullptr,
                                            nullptr)),
            "ok");
}

// Covers what can come back from the embedder: no vector, more than asked for, a failure and an
// interruption. An interruption must surface as a cancellation and not as a backend error.
TEST(RecallQuery, embedder_answers_and_faults) {
  RecallSet p;
  struct Case {
    const char* what;
    std::function<Result<EmbeddingVectors, EmbedError>(TextList)> answer;
    std::string outcome;
    std::optional<std::int64_t> first;
  };
  // The first of the two vectors, (5, 0), makes a1 the nearest, the atom that is farthest for the
  // usual query vector. Seeing a1 in front therefore shows which vector was used.
  const std::vector<Case> cases = {
      {"no vector", [](TextList) { return Result<EmbeddingVectors, EmbedError>(EmbeddingVectors{}); },
       "embedder returned no vector", std::nullopt},
      {"two vectors: the first is used",
       [](TextList) {
         return Result<EmbeddingVectors, EmbedError>(EmbeddingVectors{{5, 0}, {1, 0}});
       },
       "ok", p.a1},
      {"backend failure",
       [](TextList) {
         return Result<EmbeddingVectors, EmbedError>(std::unexpected(EmbedError::backend("boom")));
       },
       "embedding backend error: boom", std::nullopt},
      {"interrupted",
       [](TextList) {
         return Result<EmbeddingVectors, EmbedError>(std::unexpected(EmbedError::interrupted()));
       },
       "the operation was cancelled", std::nullopt},
  };
  for (const Case& c : cases) {
    p.embedder().answer = c.answer;
    RecallQuery q = RecallSet::query(4, FusionWeights{1, 0, 0, 0});
    // With a vector of its own the query would not reach the embedder and the scripted answer
    // would go unused.
    q.embedding.reset();
    auto hits = p.recall(std::move(q));
    EXPECT_EQ(outcome(hits), c.outcome) << c.what;
    if (c.first && hits) {
      EXPECT_EQ(hits->front().id, *c.first) << c.what;
    }
  }
}

// A faulty constant must be found before the embedder is asked. The query has no vector, so the
// call count of 0 at the end shows that none of the refusals got that far.
TEST(RecallQuery, rrf_constant_is_checked_before_embedding) {
  RecallSet p;
  RecallQuery q = RecallSet::query(4);
  q.embedding.reset();
  // Negative zero compares equal to zero, so it must fail the "greater than zero" test like the
  // positive one.
  for (float bad : {0.0f, -1.0f, -0.0f, kNoNumber, std::numeric_limits<float>::infinity()}) {
    p.memory().set_reranker(ScriptedReranker::by_passage({}), RerankStrategy::Rrf, bad);
    RecallQuery copy = q;
    EXPECT_EQ(outcome(p.recall(std::move(copy))),
              "reranker RRF constant must be finite and greater than zero")
        << bad;
  }
  // This value is finite and above zero, so it passes the first check, but its reciprocal is
  // beyond the float range. The second check catches that before any score is computed.
  p.memory().set_reranker(ScriptedReranker::by_passage({}), RerankStrategy::Rrf, 1e-45f);
  EXPECT_EQ(outcome(p.recall(q)),
            "reranker RRF constant exceeds the finite score range for 2 contributing rankings");
  EXPECT_EQ(p.embedder().calls, 0);
  // Evolve's recall ignores the reranker and its constant.
  EXPECT_EQ(outcome(p.recall(q, false, false)), "ok");
}

// A reranker's answer is checked before use: one score for each passage, and all of them finite.
// An interruption is passed on as a cancellation, without the backend prefix of the other two.
TEST(RecallQuery, reranker_faults_fail_the_recall) {
  RecallSet p;
  struct Case {
    ScriptedReranker::Script script;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](std::string_view, const std::vector<std::string>&) {
         return Result<std::vector<float>, EmbedError>(std::vector<float>{1, 2, 3});
       },
       "embedding backend error: reranker returned 3 scores for 4 passages"},
      {[](std::string_view, const std::vector<std::string>&) {
         return Result<std::vector<float>, EmbedError>(std::vector<float>{1, kNoNumber, 2, 3});
       },
       "embedding backend error: reranker returned a non-finite score for passage 1"},
      {[](std::string_view, const std::vector<std::string>&) {
         return Result<std::vector<float>, EmbedError>(std::unexpected(EmbedError::interrupted()));
       },
       "the operation was cancelled"},
  };
  for (const Case& c : cases) {
    p.memory().set_reranker(std::make_shared<ScriptedReranker>(c.script), RerankStrategy::Rrf, 20);
    EXPECT_EQ(outcome(p.recall(RecallSet::query(4))), c.message);
  }
  // A recall that fails must not count as an access, and after three failures the atom still has
  // no stamp.
  EXPECT_FALSE(p.stamp(p.a1));
}

// The filters are tried on one set whose rows change as the test goes on, so the order of the
// blocks matters: a2 stays expired after the anchor block, and a4 expires at the very end.
TEST(RecallQuery, filters) {
  RecallSet p;
  // Placed between a4 and a3, so the unfiltered order shows that the new atom takes part by
  // distance like the planted ones.
  const std::int64_t note =
      p.plant("apple note", {1.5f, 0}, 0.5f, "note", R"({"tag": "x", "n": 1})");
  const auto ids = [&](RecallQuery q) {
    auto hits = p.recall(std::move(q));
    EXPECT_TRUE(hits) << hits.error().message();
    return hits ? ids_of(*hits) : std::vector<std::int64_t>{};
  };
  // With the semantic weight alone the order is by distance, and importance or matching words
  // cannot disturb the lists expected below.
  const FusionWeights nearest{1, 0, 0, 0};
  EXPECT_EQ(ids(RecallSet::query(10, nearest)),
            (std::vector<std::int64_t>{p.a4, note, p.a3, p.a2, p.a1}));
  RecallQuery kinds = RecallSet::query(10, nearest);
  kinds.kinds = {"note"};
  EXPECT_EQ(ids(std::move(kinds)), (std::vector<std::int64_t>{note}));
  RecallQuery both_kinds = RecallSet::query(10, nearest);
  both_kinds.kinds = {"note", "fact"};
  EXPECT_EQ(ids(std::move(both_kinds)).size(), 5u);
  RecallQuery payload = RecallSet::query(10, nearest);
  payload.payload_filter = parse_json(R"({"tag": "x"})");
  EXPECT_EQ(ids(std::move(payload)), (std::vector<std::int64_t>{note}));

  // Expiry is judged now whatever the anchor: an atom expired now stays out
  // for an anchor before it was written (where every age counts 0), and one
  // expiring before a future anchor is still in (its age there is 30 days).
  run(p.core(), fmt::format("UPDATE {} SET expires_at = TIMESTAMP '2001-01-01 00:00:00' WHERE "
                            "id = {}",
                            kTable, p.a2));
  run(p.core(), fmt::format("UPDATE {} SET expires_at = CURRENT_TIMESTAMP + INTERVAL '1 hour' "
                            "WHERE id = {}",
                            kTable, p.a1));
  struct Anchor {
    std::int64_t micros;
    float recency;
  };
  const std::int64_t now = now_micros();
  // The future anchor lies 2,592,000,000,000 microseconds ahead, which is 30 days, and the
  // expected recency there is 0.5. The other anchor is just after the epoch, long before the atoms
  // were written, where an age held at 0 gives 1.0.
  for (const Anchor anchor : {Anchor{1, 1.0f}, Anchor{now + 2'592'000'000'000, 0.5f}}) {
    RecallQuery q = RecallSet::query(10, FusionWeights{0, 0, 1, 0});
    q.as_of_micros = anchor.micros;
    auto hits = p.recall(std::move(q));
    ASSERT_TRUE(hits);
    // Five atoms less the expired a2. The a1 that runs out in an hour is counted under both
    // anchors, although the future one lies well past its expiry.
    EXPECT_EQ(hits->size(), 4u);
    for (const UnsealedAtom& hit : *hits) {
      EXPECT_NE(hit.id, p.a2);
      // The atoms are slightly older than the moment taken as now, hence the wider tolerance of
      // 1e-4.
      EXPECT_NEAR(hit.relevance.value(), anchor.recency, 1e-4) << anchor.micros;
    }
  }

  // A supersedes edge from a live atom of the region hides its target until
  // the superseding atom expires.
  run(p.core(), fmt::format("INSERT INTO memory_edges (src_id, dst_id, kind) VALUES ({}, {}, "
                            "'supersedes')",
                            p.a4, p.a3));
  EXPECT_EQ(ids(RecallSet::query(10, nearest)),
            (std::vector<std::int64_t>{p.a4, note, p.a1}));
  RecallQuery included = RecallSet::query(10, nearest);
  included.include_superseded = true;
  EXPECT_EQ(ids(std::move(included)), (std::vector<std::int64_t>{p.a4, note, p.a3, p.a1}));
  // Ending a4 does two things at once: the atom leaves the answers, and its edge stops hiding a3,
  // which comes back.
  run(p.core(), fmt::format("UPDATE {} SET expires_at = TIMESTAMP '2001-01-01 00:00:00' WHERE "
                            "id = {}",
                            kTable, p.a4));
  EXPECT_EQ(ids(RecallSet::query(10, nearest)),
            (std::vector<std::int64_t>{note, p.a3, p.a1}));
}

// The statement text is compared word for word, since the filters and the parameter numbers have
// to stay in step. Adding or dropping a filter shifts the numbers of those after it.
TEST(CandidateStatement, window_filters_and_parameter_numbers) {
  RegionAttachment attachment;
  attachment.region_id = 7;
  attachment.metric = EmbeddingMetric::Inner;
  attachment.atom_table = "memory_atoms_d2_inner";
  const std::vector<float> vector{1, 0};
  const auto sql_for = [&](RecallQuery q) {
    auto statement = plaintext_candidate_statement(attachment, q, vector, 5);
    EXPECT_TRUE(statement);
    return statement ? statement->sql : std::string();
  };
  // The window: 4 x k rows, at least 4096; a k past the signed range is
  // clamped (the SQL engine reads a larger literal as REAL and refuses it).
  const std::pair<std::uint64_t, std::string_view> windows[] = {
      {1, "LIMIT 4096"},
      {1024, "LIMIT 4096"},
      {2000, "LIMIT 8000"},
      {std::uint64_t{1} << 62, "LIMIT 9223372036854775807"},
      {std::numeric_limits<std::uint64_t>::max(), "LIMIT 9223372036854775807"},
  };
  for (const auto& [k, limit] : windows) {
    RecallQuery q;
    q.k = k;
    EXPECT_TRUE(sql_for(std::move(q)).ends_with(limit)) << k;
  }

  RecallQuery q;
  q.k = 3;
  q.kinds = {"fact", "note"};
  q.payload_filter = parse_json(R"({"tag": "x"})");
  q.include_superseded = true;
  auto statement = plaintext_candidate_statement(attachment, q, vector, 5);
  ASSERT_TRUE(statement);
  EXPECT_EQ(statement->sql,
            "SELECT id, kind, CAST(payload AS TEXT), text_content, score, confidence, created_at, "
            "expires_at, embedding <#> $1, 0.0, immutable FROM memory_atoms_d2_inner WHERE "
            "region_id = $2 AND kind IN ($3, $4) AND payload @> CAST($5 AS JSONB) AND (expires_at "
            "IS NULL OR expires_at > $6) ORDER BY embedding <#> $1 LIMIT 4096");
  // One for the vector, one for the region, two kinds, the payload and the time. The vector and
  // its distance are written twice in the text but share $1.
  ASSERT_EQ(statement->params.size(), 6u);
  // The list counts from 0 and the placeholders from 1, so this is $2, the region, and the filter
  // below is $5.
  EXPECT_EQ(statement->params[1].as_integer(), 7);
  // The filter is bound as JSON text written afresh, without the space that the literal above has.
  EXPECT_EQ(statement->params[4].as_text(), R"({"tag":"x"})");

  // With no kinds and no payload filter, the time moves up from $6 to $3. The subquery reuses it,
  // and the region's $2, for both ends of the edge, so an edge hides its target only while both
  // atoms are live and in this region.
  q.include_superseded = false;
  q.kinds.clear();
  q.payload_filter.reset();
  EXPECT_NE(sql_for(std::move(q)).find(
                "id NOT IN (SELECT e.dst_id FROM memory_edges e JOIN memory_atoms_d2_inner src ON "
                "src.id = e.src_id JOIN memory_atoms_d2_inner dst ON dst.id = e.dst_id WHERE "
                "e.kind = 'supersedes' AND src.region_id = $2 AND dst.region_id = $2 AND "
                "(src.expires_at IS NULL OR src.expires_at > $3) AND (dst.expires_at IS NULL OR "
                "dst.expires_at > $3))"),
            std::string::npos);
}

// For k = 1 the window holds 4096 atoms, and the one atom containing the word is number 4097 by
// distance. It would win on the keyword weight alone if the words were scored over the whole
// region.
TEST(RecallQuery, the_keyword_leg_scores_the_window_only) {
  auto core = memory_db();
  auto memory = open_memory(core);
  ASSERT_TRUE(memory->create_region("big", l2_embedder(2)));
  // 4097 atoms along the x axis; only the farthest says "zebra".
  std::vector<AtomInput> atoms;
  for (int i = 1; i <= 4097; ++i)
    atoms.push_back(atom(i == 4097 ? "zebra" : "plain", "{}",
                         std::vector<float>{static_cast<float>(i), 0}));
  auto stored = memory->remember_batch("big", atoms);
  ASSERT_TRUE(stored) << stored.error().message();
  RecallQuery q;
  q.text = "zebra";
  q.embedding = std::vector<float>{0, 0};
  q.k = 1;
  // Keyword weight only: nothing but a word match could raise an atom, so a match from outside the
  // window could not be hidden by distance.
  q.weights = {0, 1, 0, 0};
  auto hits = memory->recall_query("big", std::move(q), true, true, nullptr, nullptr);
  ASSERT_TRUE(hits) << hits.error().message();
  // Every fused score is 0: the smallest id of the window.
  EXPECT_EQ(ids_of(*hits), (std::vector<std::int64_t>{stored->front()}));
}

// A returned hit has its count raised and its last access time renewed. The stamps are read from
// the engine after each recall.
TEST(RecallQuery, access_stamps) {
  RecallSet p;
  // With k = 1 just a4 is returned. The query is kept by name and passed by copy, so the three
  // recalls are the same.
  RecallQuery nearest = RecallSet::query(1, FusionWeights{1, 0, 0, 0});
  ASSERT_TRUE(p.recall(nearest));
  const AccessStamp first = p.stamp(p.a4).value();
  EXPECT_EQ(first.count, 1u);
  // Lets the clock move on, since two recalls within one tick would carry equal times and fail the
  // strict comparison below.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(p.recall(nearest));
  const AccessStamp second = p.stamp(p.a4).value();
  EXPECT_EQ(second.count, 2u);
  EXPECT_GT(second.last_access_micros, first.last_access_micros);
  // The window held a3 too, but it was not among the hits returned, and that alone earns a stamp.
  EXPECT_FALSE(p.stamp(p.a3));

  // Evolve's recall records nothing, but still honours the token.
  ASSERT_TRUE(p.recall(nearest, false, false));
  EXPECT_EQ(p.stamp(p.a4)->count, 2u);

  // A recall without hits still makes the region's entry.
  ASSERT_TRUE(p.memory().create_region("empty", l2_embedder(2)));
  auto none = p.memory().recall_query("empty", RecallSet::query(3), true, true, nullptr,
                                      nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  const std::size_t regions = p.memory().pending_accesses().with_table(
      [](PendingAccesses::Table& table) { return table.size(); });
  // One entry for "r" from the recalls above and one for "empty", which had no hits.
  EXPECT_EQ(regions, 2u);
}

// Works on the two final steps directly, with hits made by hand, so neither a database nor an
// embedder is needed.
TEST(RecordAccesses, cancellation_and_merge) {
  PendingAccesses accesses;
  std::vector<UnsealedAtom> hits(2);
  hits[0].id = 7;
  hits[1].id = 9;
  auto token = std::make_shared<CancelToken>();
  // Tripped before the first call, so both passes meet a token that is already cancelled, whether
  // or not they are to record.
  token->trip();
  for (bool record : {true, false}) {
    std::vector<UnsealedAtom> copy(2);
    copy[0].id = 7;
    EXPECT_EQ(outcome(record_accesses(accesses, 1, std::move(copy), record, token)),
              "the operation was cancelled");
  }
  // The token is looked at before anything is written: even the recording pass leaves no entry for
  // the region.
  EXPECT_EQ(accesses.with_table([](PendingAccesses::Table& t) { return t.size(); }), 0u);

  // Expanded hits that are seeds are dropped; the rest follow in their order.
  const ExpansionSeeds seeds = expansion_seeds(hits);
  EXPECT_EQ(seeds.ids, (std::vector<std::int64_t>{7, 9}));
  std::vector<UnsealedAtom> expanded(3);
  // Of 12, 9 and 4, the 9 is a seed and must not appear twice. The other two keep their given
  // order and are not sorted by id.
  expanded[0].id = 12;
  expanded[1].id = 9;
  expanded[2].id = 4;
  merge_expanded_hits(hits, std::move(expanded), seeds.set);
  EXPECT_EQ(ids_of(hits), (std::vector<std::int64_t>{7, 9, 12, 4}));
  // With no seeds there is nothing to drop, and the expanded hits become the whole answer.
  std::vector<UnsealedAtom> none;
  std::vector<UnsealedAtom> more(1);
  more[0].id = 3;
  merge_expanded_hits(none, std::move(more), expansion_seeds(none).set);
  EXPECT_EQ(ids_of(none), (std::vector<std::int64_t>{3}));
}

// The token is tripped at three points: during embedding, before the recall and during reranking.
// In each case the recall must fail with the cancellation, although the step itself hands back a
// usable answer.
TEST(RecallQuery, cancellation) {
  RecallSet p;
  RecallQuery text_only = RecallSet::query(4);
  text_only.embedding.reset();
  // A token tripped while the embedder runs, even though it returns a vector.
  auto token = std::make_shared<CancelToken>();
  p.embedder().during_call = [&] { token->trip(); };
  EXPECT_EQ(outcome(p.recall(text_only, true, true, token)), "the operation was cancelled");
  // The callback is removed, but the token stays tripped, and the next two recalls use it as one
  // that was cancelled beforehand.
  p.embedder().during_call = nullptr;
  // A token tripped before the recall; evolve's recall too.
  EXPECT_EQ(outcome(p.recall(RecallSet::query(4), true, true, token)),
            "the operation was cancelled");
  EXPECT_EQ(outcome(p.recall(RecallSet::query(4), false, false, token)),
            "the operation was cancelled");
  // A token tripped by the reranker.
  auto fresh = std::make_shared<CancelToken>();
  p.memory().set_reranker(
      std::make_shared<ScriptedReranker>([&](std::string_view, const std::vector<std::string>& x) {
        fresh->trip();
        // One finite score for each passage, so the answer would pass the reranker checks and the
        // tripped token is the sole reason to fail.
        return Result<std::vector<float>, EmbedError>(std::vector<float>(x.size(), 1.0f));
      }),
      RerankStrategy::Replace, 20);
  EXPECT_EQ(outcome(p.recall(RecallSet::query(4), true, true, fresh)),
            "the operation was cancelled");
  // A recall cancelled as late as the reranking has not stamped any atom.
  for (std::int64_t id : {p.a1, p.a2, p.a3, p.a4}) EXPECT_FALSE(p.stamp(id)) << id;
}

TEST(FinishRecallHits, charges_every_hit_to_the_result_budget) {
  RecallSet p;
  auto hits = p.recall(RecallSet::query(2, FusionWeights{1, 0, 0, 0}));
  ASSERT_TRUE(hits);
  // Measures a hit by charging it to a budget of its own and taking the difference, so the test
  // does not depend on how the payload is estimated.
  const auto cost = [](const UnsealedAtom& hit) {
    auto budget = std::make_shared<ReadBudget>();
    budget->max_value = 1'000'000;
    budget->remaining = 1'000'000;
    BudgetScope scope(BudgetStack::Results, budget);
    EXPECT_TRUE(
        read_limits::charge_atom(BudgetStack::Results, hit.kind.size(), hit.text.size(), hit.payload));
    return 1'000'000 - budget->remaining.load();
  };
  const std::uint64_t first = cost((*hits)[0]);
  const std::uint64_t second = cost((*hits)[1]);
  {
    auto budget = std::make_shared<ReadBudget>();
    budget->max_value = 1'000'000;
    // One byte short for both hits: the first is charged in full, then the second finds one byte
    // less than it needs.
    budget->remaining = first + second - 1;
    BudgetScope scope(BudgetStack::Results, budget);
    auto again = p.recall(RecallSet::query(2, FusionWeights{1, 0, 0, 0}));
    ASSERT_TRUE(again);
    auto finished = finish_recall_hits(std::move(*again));
    ASSERT_FALSE(finished);
    // The remainder named here is exactly the second cost less 1. So the recall made inside the
    // scope charged nothing to Results, and the charging happens in the finishing step alone.
    EXPECT_EQ(finished.error().message(),
              fmt::format("memory read limit exceeded: item is {} bytes, per-item limit is "
                          "1000000 bytes, {} bytes remain",
                          second, second - 1));
  }
  // The same hits pass once no result budget is in force.
  auto finished = finish_recall_hits(std::move(*hits));
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->size(), 2u);
}

// The candidate window (at least 4,096 atoms) is read whole, texts included,
// under the request's row budget, however few hits the recall returns. A
// window whose atoms pass that budget refuses the recall with a message that
// names the window, on either kind of region, before and after an index is
// built; one within it answers.
TEST(RecallQuery, a_window_beyond_the_row_budget_is_refused_as_the_window) {
  // The per-item limit is half the frame, 10,000 bytes, so a text of 9,000 passes by itself and
  // the refusals below come from the window's total.
  constexpr std::uint64_t kFrame = 20'000;  // row budget 320,000 bytes
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plaintext");
    // Built anew for each kind of region, so the atoms added for one do not count towards the
    // other. Twelve texts charged twice make 216,000 bytes, still within the 320,000.
    RecallSet p(encrypted);
    // A plaintext window's rows are charged as the statement reads them and
    // again as they are decoded; an encrypted one's atoms once.
    for (int i = 0; i < 12; ++i)  // 108,000 bytes and the planted four
      p.plant(std::string(9'000, 'w'), {10.0f + static_cast<float>(i), 0}, 0.0f);
    const auto recall = [&] {
      // The budgets are made inside the helper, so each recall starts with a full one. Carried
      // over, the second would be refused for what the first had used.
      RequestBudgetScope scope(request_budgets(kFrame));
      return outcome(p.recall(RecallSet::query(3, kPlantedWeights)));
    };
    EXPECT_EQ(recall(), "ok");  // the exact road (encrypted) and the window statement
    EXPECT_EQ(recall(), "ok");  // the built index, the kept window
    for (int i = 0; i < 30; ++i)  // 378,000 bytes in all
      p.plant(std::string(9'000, 'w'), {50.0f + static_cast<float>(i), 0}, 0.0f);
    // The 42 texts come to more than 320,000 bytes even when charged once. The refusal is asked
    // for twice, because the second recall may take another way than the first and must answer the
    // same.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      const std::string refused = recall();
      EXPECT_TRUE(refused.starts_with("recall window texts exceed the request's read budget: "
                                      "item is "))
          << refused;
    }
  }
}

// The reranker can be changed while a recall is running. The recall must finish with the one it
// took at the start, and the change must not wait for it.
TEST(RecallQuery, a_recall_keeps_the_reranker_it_copied) {
  RecallSet p;
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  // The script reports that it has been entered and then sleeps until released, which holds the
  // recall in the middle of reranking. Waiting gives up the mutex, so the test thread can go on to
  // set the flags.
  auto blocking = std::make_shared<ScriptedReranker>(
      [&](std::string_view, const std::vector<std::string>& passages) {
        std::unique_lock<std::mutex> hold(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(hold, [&] { return released; });
        std::vector<float> scores;
        for (const std::string& passage : passages)
          scores.push_back(passage == "blue sky" ? 1.0f : 0.0f);
        return Result<std::vector<float>, EmbedError>(std::move(scores));
      });
  p.memory().set_reranker(blocking, RerankStrategy::Replace, 20);
  // Runs on a thread of its own, because the call does not return until this thread releases it.
  auto recall = std::async(std::launch::async, [&] { return p.recall(RecallSet::query(1)); });
  {
    std::unique_lock<std::mutex> hold(mutex);
    // Without this wait the change below could come before the recall has taken its reranker, and
    // the test would prove nothing.
    changed.wait(hold, [&] { return entered; });
  }
  // Both changes must return while the recall is still held. If they waited for it, the release
  // further down would not be reached and the test would hang.
  p.memory().set_reranker(ScriptedReranker::by_passage({{"green apple", 5}}),
                          RerankStrategy::Replace, 20);
  p.memory().set_reranker(nullptr, RerankStrategy::None, 0);
  {
    std::lock_guard<std::mutex> hold(mutex);
    released = true;
  }
  changed.notify_all();
  auto hits = recall.get();
  ASSERT_TRUE(hits) << hits.error().message();
  // Here a2 can only come from the blocking script, which favours "blue sky". The replacement
  // would have put a3 first, and with no reranker a4 leads under the default weights.
  EXPECT_EQ(ids_of(*hits), (std::vector<std::int64_t>{p.a2}));
}

// A slow embedder must not hold up other work on the engine, so a maintenance read is made from
// inside the embedder call.
TEST(RecallQuery, the_embedder_runs_without_the_key_lifecycle_lock) {
  RecallSet p;
  MemoryMaintenance maintenance(p.core());
  // Stays empty if the callback did not run or the fetch failed, so the final comparison with 4
  // catches either case as well as a wrong count.
  std::optional<std::size_t> seen;
  p.embedder().during_call = [&] {
    auto atoms = maintenance.fetch_region("r", FetchQuery{});
    if (atoms) seen = atoms->size();
  };
  RecallQuery q = RecallSet::query(4);
  // Forces the call to the embedder, without which the callback would not run.
  q.embedding.reset();
  EXPECT_EQ(outcome(p.recall(std::move(q))), "ok");
  EXPECT_EQ(seen, 4u);
}

}  // namespace
}  // namespace orvanta::mem::test
