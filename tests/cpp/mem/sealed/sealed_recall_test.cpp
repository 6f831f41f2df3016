// Recall over encrypted regions: the same answers as the plaintext twin, the
// freshness of the cached sealed ANN state, window growth, materialization,
// the retry races, sealed graph expansion, concurrency and erasure.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/atom_store_access.h"
#include "core/fault_point.h"
#include "mem/atoms/atom_table_state.h"
#include "mem/atoms/keyed_remember.h"
#include "mem/lifecycle_guard.h"
#include "mem/recall/read_limits.h"
#include "mem/recall_fixture.h"
#include "mem/segment_fixture.h"
#include "mem/regions/attachment_registry.h"
#include "mem/sealed/sealed_materialize.h"
#include "mem/sealed/sealed_window.h"

namespace orvanta::mem::test {
namespace {

const FusionWeights kNearest{1, 0, 0, 0};
constexpr std::string_view kSealedRecallTable = "memory_atoms_d2_l2_enc";

// Runs `action` once, when the window was ranked and is not materialized yet.
class OnRanked {
 public:
  explicit OnRanked(std::function<void()> action)
      : hook_([this, action](std::string_view point) -> std::optional<IoError> {
          if (point == "sealed_window.ranked" && !done_) {
            done_ = true;
            action();
          }
          return std::nullopt;
        }) {}

 private:
  bool done_ = false;
  ScopedFaultHook hook_;
};

std::optional<sql::session::AnnCacheStatus> cache_source(RecallSet& p) {
  auto status = p.memory().ann_cache_status("r");
  EXPECT_TRUE(status) << status.error().message();
  return status ? *status : std::nullopt;
}

TEST(SealedRecall, same_answers_as_the_plaintext_twin) {
  RecallSet plain;
  RecallSet sealed(true);
  ASSERT_EQ(sealed.a1, sealed.a1);
  auto note = [](RecallSet& p) {
    return p.plant("apple note", {1.5f, 0}, 0.5f, "note", R"({"tag": "x", "n": 1})");
  };
  note(plain);
  note(sealed);
  struct Case {
    const char* name;
    std::function<RecallQuery()> query;
    RerankStrategy strategy = RerankStrategy::None;
  };
  const std::vector<Case> cases = {
      {"planted weights", [] { return RecallSet::query(4, kPlantedWeights); }},
      // Recency moves with the clock between the two recalls: left out.
      {"no recency", [] { return RecallSet::query(5, FusionWeights{0.45f, 0.2f, 0.0f, 0.15f}); }},
      {"no text", [] { return RecallSet::query(5, kPlantedWeights, std::nullopt); }},
      {"kinds",
       [] {
         RecallQuery q = RecallSet::query(10, kNearest);
         q.kinds = {"note"};
         return q;
       }},
      {"payload filter",
       [] {
         RecallQuery q = RecallSet::query(10, kNearest);
         q.payload_filter = parse_json(R"({"tag": "x"})");
         return q;
       }},
      {"rrf", [] { return RecallSet::query(4, kPlantedWeights); }, RerankStrategy::Rrf},
      {"replace", [] { return RecallSet::query(2, kPlantedWeights); }, RerankStrategy::Replace},
  };
  auto reranker = ScriptedReranker::by_passage({{"blue sky", 0.9f},
                                                {"red apple pie", 0.5f},
                                                {"apple apple apple", 0.3f},
                                                {"green apple", 0.1f}});
  for (const Case& c : cases) {
    for (RecallSet* p : {&plain, &sealed})
      p->memory().set_reranker(c.strategy == RerankStrategy::None ? nullptr : reranker,
                               c.strategy, 20);
    const std::vector<SealedHit> expected = sealed_hits(plain.recall(c.query()));
    EXPECT_FALSE(expected.empty()) << c.name;
    EXPECT_EQ(sealed_hits(sealed.recall(c.query())), expected) << c.name;
  }
  // Issue 94's planted order.
  for (RecallSet* p : {&plain, &sealed}) p->memory().set_reranker(nullptr, RerankStrategy::None, 20);
  auto planted = sealed.recall(RecallSet::query(4, kPlantedWeights));
  ASSERT_TRUE(planted);
  EXPECT_EQ(ids_of(*planted).front(), sealed.a3);
  EXPECT_EQ((*planted)[0].text, "green apple");

  // Supersession: hidden, shown on request, back once its superseder expired
  // or its key was erased.
  for (RecallSet* p : {&plain, &sealed})
    ASSERT_TRUE(p->memory().link("r", p->a4, p->a3, 1.0f, EdgeKind::Supersedes, std::nullopt));
  for (bool include : {false, true}) {
    RecallQuery q = RecallSet::query(10, kNearest);
    q.include_superseded = include;
    RecallQuery q2 = RecallSet::query(10, kNearest);
    q2.include_superseded = include;
    EXPECT_EQ(sealed_ids(sealed.recall(std::move(q))), sealed_ids(plain.recall(std::move(q2)))) << include;
  }
  EXPECT_EQ(sealed_ids(sealed.recall(RecallSet::query(10, kNearest))).size(), 4u);
  const std::int64_t superseder = sealed.a4;
  ASSERT_TRUE(sealed.memory().forget("r", std::span(&superseder, 1), true));
  const auto after = sealed_ids(sealed.recall(RecallSet::query(10, kNearest)));
  EXPECT_NE(std::find(after.begin(), after.end(), sealed.a3), after.end());
  EXPECT_EQ(std::find(after.begin(), after.end(), sealed.a4), after.end());
}

TEST(SealedRecall, freshness_of_the_cached_state) {
  RecallSet p(true);
  RebuildCounter rebuilds;
  EXPECT_FALSE(cache_source(p));
  ASSERT_EQ(sealed_ids(p.recall(RecallSet::query(4, kNearest))),
            (std::vector<std::int64_t>{p.a4, p.a3, p.a2, p.a1}));
  EXPECT_EQ(rebuilds.count, 1);
  auto source = cache_source(p);
  ASSERT_TRUE(source);
  EXPECT_FALSE(source->loaded);
  EXPECT_FALSE(source->refusal);
  // No write: reused.
  ASSERT_TRUE(p.recall(RecallSet::query(4, kNearest)));
  EXPECT_EQ(rebuilds.count, 1);
  // Four points serve one newer id (a quarter of them), found exactly.
  const std::int64_t a5 = p.plant("newest", {1.5f, 0}, 0);
  auto hits = p.recall(RecallSet::query(5, kNearest));
  EXPECT_EQ(rebuilds.count, 1);
  ASSERT_TRUE(hits);
  ASSERT_EQ(ids_of(*hits), (std::vector<std::int64_t>{p.a4, a5, p.a3, p.a2, p.a1}));
  EXPECT_EQ((*hits)[1].distance, 0.5f);
  EXPECT_EQ((*hits)[1].text, "newest");
  // A second newer id is more than a quarter of four points.
  p.plant("another", {9, 0}, 0);
  ASSERT_TRUE(p.recall(RecallSet::query(6, kNearest)));
  EXPECT_EQ(rebuilds.count, 2);
  // A payload update advances the generation: rebuilt.
  ASSERT_TRUE(p.memory().update_atom_payload("r", p.a1, parse_json(R"({"v": 2})")));
  EXPECT_FALSE(cache_source(p));
  ASSERT_TRUE(p.recall(RecallSet::query(6, kNearest)));
  EXPECT_EQ(rebuilds.count, 3);
  // A forget does not advance it; the table state catches it.
  ASSERT_TRUE(p.memory().forget("r", std::span(&p.a2, 1), true));
  const auto left = sealed_ids(p.recall(RecallSet::query(6, kNearest)));
  EXPECT_EQ(rebuilds.count, 4);
  EXPECT_EQ(std::find(left.begin(), left.end(), p.a2), left.end());
  EXPECT_EQ(left.size(), 5u);
  // A remember into another encrypted region leaves this state stale.
  ASSERT_TRUE(p.memory().create_encrypted_region("other", l2_embedder(2)));
  ASSERT_TRUE(p.memory().remember("other", atom("elsewhere", "{}", std::vector<float>{1, 1})));
  ASSERT_TRUE(p.recall(RecallSet::query(6, kNearest)));
  EXPECT_EQ(rebuilds.count, 5);
  // A trigger expires the atom before each new one inside the remember's own
  // commit: the state is not carried over such a commit, and the expired
  // atom is gone from the answer.
  run(p.core(), fmt::format("CREATE TRIGGER expire AFTER INSERT ON {0} FOR EACH ROW BEGIN "
                            "UPDATE {0} SET expires_at = TIMESTAMP '2001-01-01 00:00:00' "
                            "WHERE id = NEW.id - 1; END",
                            kSealedRecallTable));
  const std::int64_t first = p.plant("behind a trigger", {8, 0}, 0);
  ASSERT_TRUE(p.recall(RecallSet::query(7, kNearest)));
  const int rebuilt = rebuilds.count;
  p.plant("again behind a trigger", {9, 0}, 0);
  const auto after_trigger = sealed_ids(p.recall(RecallSet::query(7, kNearest)));
  EXPECT_EQ(rebuilds.count, rebuilt + 1);
  EXPECT_EQ(std::find(after_trigger.begin(), after_trigger.end(), first), after_trigger.end());
}

TEST(SealedRecall, the_id_delta_bounds) {
  // 8192 points: a delta of 2048 serves, 2049 does not; 4 points: 1 serves,
  // 2 does not. Ids taken by other regions count alike.
  for (const auto& [points, serving] :
       std::vector<std::pair<std::uint64_t, std::uint64_t>>{{8192, 2048}, {4, 1}}) {
    std::vector<vector::AnnBuildRow> rows;
    for (std::uint64_t i = 1; i <= points; ++i)
      rows.push_back(vector::AnnBuildRow{
          .vector = WipingVector<float>{static_cast<float>(i), 1.0f}, .row_id = i, .attributes = {0}});
    auto index = vector::AnnIndex::build(std::move(rows), 1, vector::AnnMetric::L2, 2);
    ASSERT_TRUE(index);
    SealedAnnCache cache(std::move(*index));
    cache.write_generation = 7;
    cache.table_state = AtomTableState{3, 9};
    const auto top = static_cast<std::int64_t>(points);
    EXPECT_TRUE(sealed_state_fresh(&cache, 7, {3, 9}, top + serving));
    EXPECT_FALSE(sealed_state_fresh(&cache, 7, {3, 9}, top + serving + 1));
    EXPECT_TRUE(sealed_state_fresh(&cache, 7, {3, 9}, 0));
    EXPECT_FALSE(sealed_state_fresh(&cache, 8, {3, 9}, top));
    EXPECT_FALSE(sealed_state_fresh(&cache, 7, {4, 9}, top));
  }
  EXPECT_FALSE(sealed_state_fresh(nullptr, 0, {}, 0));
}

// The direct table of dense ids finds what the map finds, for every id in
// and around the range (gaps, both ends, far below and above); ids too sparse
// for a table use the map alone.
TEST(SealedRecall, metadata_is_found_by_id_as_the_map_finds_it) {
  const std::vector<std::vector<std::int64_t>> layouts = {
      {1, 2, 3, 4, 5},
      {1000, 1001, 1003, 1010, 1020, 2000},  // gaps, within the table's bound
      {-7, -3, 0, 4},
      {42},
      {5, 5000000, 9000000000},  // too sparse: the map alone
      {INT64_MAX - 2, INT64_MAX},
      {INT64_MIN, INT64_MIN + 3},
  };
  for (const std::vector<std::int64_t>& ids : layouts) {
    std::vector<vector::AnnBuildRow> rows;
    rows.push_back(vector::AnnBuildRow{
        .vector = WipingVector<float>{1.0f, 1.0f}, .row_id = 1, .attributes = {0}});
    auto index = vector::AnnIndex::build(std::move(rows), 1, vector::AnnMetric::L2, 2);
    ASSERT_TRUE(index);
    SealedAnnCache cache(std::move(*index));
    for (const std::int64_t id : ids) cache.metadata[id].created_at = id;
    count_sealed_words(cache);
    std::vector<std::int64_t> probes = {INT64_MIN, INT64_MIN + 1, -1, 0, 1, INT64_MAX - 1,
                                        INT64_MAX};
    for (const std::int64_t id : ids) {
      for (std::int64_t d = -3; d <= 3; ++d) {
        std::int64_t probe = 0;
        if (!__builtin_add_overflow(id, d, &probe)) probes.push_back(probe);
      }
    }
    for (const std::int64_t id : probes) {
      const auto in_map = cache.metadata.find(id);
      const SealedAtomMeta* found = cache.find_meta(id);
      SCOPED_TRACE(::testing::Message() << "id " << id << " of " << ids.front() << "..");
      if (in_map == cache.metadata.end()) {
        EXPECT_EQ(found, nullptr);
      } else {
        EXPECT_EQ(found, &in_map->second);
      }
    }
  }
}

TEST(SealedRecall, empty_regions_unseen_kinds_and_zero_queries) {
  EngineOnFile engine;
  Memory& memory = engine.memory();
  ASSERT_TRUE(memory.create_encrypted_region("c", mock(2)));
  RecallQuery q;
  q.embedding = std::vector<float>{1, 0};
  q.k = 3;
  auto none = memory.recall_query("c", q, true, true, nullptr, nullptr);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  auto attachment = memory.attachment("c");
  ASSERT_TRUE(attachment);
  EXPECT_EQ(attachment->ann_cell->state, nullptr);

  // Cosine: an all-zero stored vector and an all-zero query have no distance.
  const std::int64_t zero = *memory.remember("c", atom("zero", "{}", std::vector<float>{0, 0}));
  const std::int64_t x = *memory.remember("c", atom("x", "{}", std::vector<float>{1, 0}));
  const std::int64_t y = *memory.remember("c", atom("y", "{}", std::vector<float>{0, 1}));
  q.weights = kNearest;
  auto ranked = memory.recall_query("c", q, true, true, nullptr, nullptr);
  ASSERT_TRUE(ranked) << ranked.error().message();
  ASSERT_EQ(ids_of(*ranked), (std::vector<std::int64_t>{x, y, zero}));
  EXPECT_FALSE((*ranked)[2].distance);
  q.embedding = std::vector<float>{0, 0};
  auto zero_query = memory.recall_query("c", q, true, true, nullptr, nullptr);
  ASSERT_TRUE(zero_query);
  for (const UnsealedAtom& hit : *zero_query) EXPECT_FALSE(hit.distance) << hit.id;
  EXPECT_EQ(ids_of(*zero_query), (std::vector<std::int64_t>{zero, x, y}));

  // A kind the cached state never saw: found among the newer atoms only.
  AtomInput event = atom("event", "{}", std::vector<float>{1, 0});
  event.kind = "event";
  const std::int64_t e = *memory.remember("c", event);
  q.embedding = std::vector<float>{1, 0};
  q.kinds = {"event"};
  auto kinds = memory.recall_query("c", q, true, true, nullptr, nullptr);
  ASSERT_TRUE(kinds);
  EXPECT_EQ(ids_of(*kinds), (std::vector<std::int64_t>{e}));
}

TEST(SealedRecall, window_growth_and_exhaustion) {
  RecallSet p(true);
  ASSERT_TRUE(p.recall(RecallSet::query(4)));
  auto attachment = p.memory().attachment("r");
  ASSERT_TRUE(attachment);
  auto connection = sql::session::Connection::open(p.core());
  ASSERT_TRUE(connection);
  LifecycleGuard guard(p.core());
  const RecallQuery query = RecallSet::query(4);
  const std::vector<float> vector{1, 0};
  const SealedWindowRequest request{p.memory(), *attachment, query, vector, *connection, guard,
                                    nullptr};
  // Four points: a window of 4 is not exhausted, 5 is.
  auto full = sealed_window_candidates(request, 4);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_FALSE(full->exhausted);
  EXPECT_EQ(full->candidates.size(), 4u);
  auto wider = sealed_window_candidates(request, 5);
  ASSERT_TRUE(wider);
  EXPECT_TRUE(wider->exhausted);
  // A full window stays unexhausted even when every entry is filtered out.
  const AtomTableState ranking = *atom_table_state(*p.core(), kSealedRecallTable);
  RecallQuery filtered = RecallSet::query(4);
  filtered.payload_filter = parse_json(R"({"absent": true})");
  const SealedWindowRequest filtered_request{p.memory(), *attachment, filtered, vector,
                                             *connection, guard, nullptr};
  auto pass = materialize_sealed_window(MaterializeInput{
      .request = filtered_request,
      .entries = {{p.a1, 1.0f}, {p.a2, 2.0f}},
      .searched = 2,
      .window = 2,
      .ranking = ranking,
  });
  ASSERT_TRUE(pass) << pass.error().message();
  EXPECT_TRUE(pass->candidates.empty());
  EXPECT_FALSE(pass->exhausted);
  EXPECT_EQ(candidate_window(10), 4096u);
  EXPECT_EQ(candidate_window(2000), 8000u);
}

TEST(SealedRecall, materialization_filters_and_budgets) {
  RecallSet p(true);
  ASSERT_TRUE(p.recall(RecallSet::query(4)));
  // An atom replaced under its key stays in the cached state but is gone.
  auto first = p.memory().remember_replacing_keyed("r", atom("keyed one", "{}", std::vector<float>{1.1f, 0}), "k");
  ASSERT_TRUE(first);
  ASSERT_TRUE(p.recall(RecallSet::query(4)));
  auto second = p.memory().remember_replacing_keyed("r", atom("keyed two", "{}", std::vector<float>{1.2f, 0}), "k");
  ASSERT_TRUE(second);
  const auto found = sealed_ids(p.recall(RecallSet::query(10, kNearest)));
  EXPECT_EQ(std::find(found.begin(), found.end(), first->id), found.end());
  EXPECT_NE(std::find(found.begin(), found.end(), second->id), found.end());

  // An expired cached atom is skipped without a charge: the budget below
  // covers the other atoms exactly.
  run(p.core(), fmt::format("UPDATE {} SET expires_at = TIMESTAMP '2001-01-01 00:00:00' WHERE "
                            "id = {}",
                            kSealedRecallTable, p.a1));
  auto unbudgeted = p.recall(RecallSet::query(10, kNearest));  // rebuilt after the SQL write
  ASSERT_TRUE(unbudgeted);
  const auto cost_of = [](const UnsealedAtom& hit) {
    return hit.kind.size() + hit.text.size() + json_text_len_capped(hit.payload, UINT64_MAX);
  };
  std::uint64_t cost = 0;
  for (const UnsealedAtom& hit : *unbudgeted) {
    EXPECT_NE(hit.id, p.a1);
    cost += cost_of(hit);
  }
  auto budget = std::make_shared<ReadBudget>();
  budget->max_value = 1000;
  budget->remaining = cost;
  {
    BudgetScope scope(BudgetStack::Rows, budget);
    auto exact = p.recall(RecallSet::query(10, kNearest));
    ASSERT_TRUE(exact) << exact.error().message();
    EXPECT_EQ(exact->size(), 4u);
  }
  // Too small for the second candidate: fails after charging the first.
  ASSERT_EQ(unbudgeted->front().id, p.a4);
  budget->remaining = cost_of(unbudgeted->front()) + 3;
  BudgetScope scope(BudgetStack::Rows, budget);
  const std::string refused = outcome(p.recall(RecallSet::query(10, kNearest)));
  EXPECT_TRUE(refused.starts_with("recall window texts exceed the request's read budget: ")) << refused;
  EXPECT_EQ(budget->remaining, 3u);
}

TEST(SealedRecall, retry_races) {
  RecallSet p(true);
  ASSERT_TRUE(p.recall(RecallSet::query(4)));
  auto attachment = p.memory().attachment("r");
  ASSERT_TRUE(attachment);
  const std::string table(kSealedRecallTable);
  {
    // The cell's state replaced between search and materialization.
    OnRanked replace([&] {
      std::unique_lock<std::shared_mutex> lock(attachment->ann_cell->lock);
      attachment->ann_cell->state->table_state.txn_id += 1;
    });
    EXPECT_EQ(outcome(p.recall(RecallSet::query(4))),
              "atom table '" + table + "' changed between sealed ranking and materialization; retry");
  }
  ASSERT_TRUE(p.recall(RecallSet::query(4)));
  {
    // The table written during the pass: the stale state is removed.
    OnRanked write([&] {
      run(p.core(), fmt::format("UPDATE {} SET confidence = 0.5 WHERE id = {}", table, p.a1));
    });
    EXPECT_EQ(outcome(p.recall(RecallSet::query(4))),
              "atom table '" + table + "' changed during sealed recall; retry");
    EXPECT_EQ(attachment->ann_cell->state, nullptr);
  }
  ASSERT_TRUE(p.recall(RecallSet::query(4)));
  auto again = p.recall(RecallSet::query(4, kPlantedWeights));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(ids_of(*again).front(), p.a3);
}

TEST(SealedRecall, graph_expansion) {
  RecallSet p(true);
  const std::int64_t far = p.plant("far away", {90, 0}, 0, "note", R"({"tag": "x"})");
  const std::int64_t other = p.plant("far other", {95, 0}, 0, "fact");
  ASSERT_TRUE(p.memory().link("r", p.a4, far, 1.0f, EdgeKind::Causes, std::nullopt));
  ASSERT_TRUE(p.memory().link("r", far, other, 1.0f, EdgeKind::Causes, std::nullopt));
  auto expand = [&](std::uint64_t depth, std::vector<std::string> kinds = {},
                    std::optional<std::string> filter = std::nullopt) {
    RecallQuery q = RecallSet::query(1, kNearest);
    q.graph_expand = GraphExpand{{}, depth, 100};
    q.kinds = std::move(kinds);
    if (filter) q.payload_filter = parse_json(*filter);
    return p.recall(std::move(q));
  };
  auto two = expand(2);
  ASSERT_TRUE(two) << two.error().message();
  ASSERT_EQ(ids_of(*two), (std::vector<std::int64_t>{p.a4, far, other}));
  EXPECT_EQ((*two)[1].graph_depth, 1u);
  EXPECT_EQ((*two)[2].graph_depth, 2u);
  EXPECT_EQ((*two)[1].text, "far away");
  EXPECT_EQ(sealed_ids(expand(0)), (std::vector<std::int64_t>{p.a4}));
  // The request's kinds admit expanded atoms too (the seed is of kind fact).
  EXPECT_EQ(sealed_ids(expand(2, {"fact"})), (std::vector<std::int64_t>{p.a4, other}));
  // An expired expanded atom is absent; so is one whose key was erased.
  run(p.core(), fmt::format("UPDATE {} SET expires_at = TIMESTAMP '2001-01-01 00:00:00' WHERE "
                            "id = {}",
                            kSealedRecallTable, other));
  EXPECT_EQ(sealed_ids(expand(1)), (std::vector<std::int64_t>{p.a4, far}));
  ASSERT_TRUE(p.memory().forget("r", std::span(&far, 1), true));
  EXPECT_EQ(sealed_ids(expand(2)), (std::vector<std::int64_t>{p.a4}));
}

TEST(SealedRecall, expansion_payload_filter_is_not_charged) {
  RecallSet p(true);
  const std::int64_t tagged = p.plant("tagged", {90, 0}, 0, "fact", R"({"tag": "x"})");
  const std::int64_t plain = p.plant("plain", {95, 0}, 0, "fact", R"({"tag": "y"})");
  const std::int64_t seed = p.plant("seed", {1, 0}, 0, "fact", R"({"tag": "x"})");
  ASSERT_TRUE(p.memory().link("r", seed, tagged, 1.0f, EdgeKind::Causes, std::nullopt));
  ASSERT_TRUE(p.memory().link("r", seed, plain, 1.0f, EdgeKind::Causes, std::nullopt));
  RecallQuery q = RecallSet::query(1, kNearest);
  q.graph_expand = GraphExpand{{}, 1, 100};
  q.payload_filter = parse_json(R"({"tag": "x"})");
  EXPECT_EQ(sealed_ids(p.recall(std::move(q))), (std::vector<std::int64_t>{seed, tagged}));
}

// Recalls that find no fresh state are answered from the exact ranking of
// every opened atom: the rows are never scanned for a build on the caller's
// thread. One build runs beside them, and its state serves the recalls after.
TEST(SealedRecall, recalls_without_a_fresh_state_are_exact_and_start_one_build) {
  RecallSet p(true);
  std::atomic<int> scanned_here{0};
  std::atomic<int> started{0};
  auto recall_counting = [&] {
    ScopedFaultHook hook([&](std::string_view point) -> std::optional<IoError> {
      if (point == "sealed_window.rebuild_scanned") ++scanned_here;
      if (point == "sealed_window.build_started") ++started;
      return std::nullopt;
    });
    return sealed_ids(p.memory().recall_query("r", RecallSet::query(4, kNearest), true, true,
                                              nullptr, nullptr));
  };
  auto a = std::async(std::launch::async, recall_counting);
  auto b = std::async(std::launch::async, recall_counting);
  const std::vector<std::int64_t> expected{p.a4, p.a3, p.a2, p.a1};
  EXPECT_EQ(a.get(), expected);
  EXPECT_EQ(b.get(), expected);
  EXPECT_EQ(scanned_here, 0);
  EXPECT_GE(started, 1);
  p.settle();
  EXPECT_EQ(started, 1);  // the second recall found the build running, or the state fresh
  ASSERT_TRUE(cache_source(p));
  RebuildCounter rebuilds;
  EXPECT_EQ(sealed_ids(p.recall(RecallSet::query(4, kNearest))), expected);
  EXPECT_EQ(rebuilds.count, 0);
}

// A recall is charged the same atoms whichever road answers it. The exact
// ranking that serves while the index is built reads every row, as the build
// does, and charges the request the window it keeps, as the index road does;
// here atoms of a kind the recall does not ask for hold more than the
// request's whole row budget.
TEST(SealedRecall, the_exact_road_charges_a_request_what_the_index_road_charges) {
  RecallSet p(true);
  constexpr std::uint64_t kFrame = 20'000;  // row budget 320,000 bytes, items of 10,000
  for (int i = 0; i < 40; ++i)
    p.plant(std::string(9'000, 'c'), {10.0f + static_cast<float>(i), 0}, 0.0f, "chunk");
  RecallQuery facts = RecallSet::query(4, kNearest);
  facts.kinds = {"fact"};
  std::vector<std::uint64_t> rows_left;
  for (int round = 0; round < 3; ++round) {  // exact while built, then the index twice
    SCOPED_TRACE(round);
    int started = 0;
    const RequestBudgets budgets = request_budgets(kFrame);
    {
      ScopedFaultHook hook([&](std::string_view point) -> std::optional<IoError> {
        if (point == "sealed_window.build_started") ++started;
        return std::nullopt;
      });
      RequestBudgetScope scope(budgets);
      auto hits = p.memory().recall_query("r", facts, true, false, nullptr, nullptr);
      ASSERT_TRUE(hits) << hits.error().message();
      EXPECT_EQ(sealed_ids(hits), (std::vector<std::int64_t>{p.a4, p.a3, p.a2, p.a1}));
    }
    EXPECT_EQ(started, round == 0 ? 1 : 0);
    rows_left.push_back(budgets.rows->remaining.load());
    p.settle();
  }
  EXPECT_EQ(rows_left[1], rows_left[2]);
  // No atom bytes apart: the exact road only reads its window's key columns
  // again (two integers a hit), which the index road has from its build.
  ASSERT_LE(rows_left[0], rows_left[1]);
  EXPECT_LE(rows_left[1] - rows_left[0], 4u * 32u);
}

TEST(SealedRecall, a_forgotten_atom_never_comes_back) {
  RecallSet p(true);
  ASSERT_TRUE(p.recall(RecallSet::query(4)));  // cached
  ASSERT_TRUE(p.memory().forget("r", std::span(&p.a4, 1), true));
  for (int round = 0; round < 2; ++round) {  // rebuilt, then cached
    const auto left = sealed_ids(p.recall(RecallSet::query(10, kNearest)));
    EXPECT_EQ(left, (std::vector<std::int64_t>{p.a3, p.a2, p.a1})) << round;
  }
}

// A cached atom's key liveness is not taken from the cached state: erasing
// the key alone, with the table and the cached state untouched, drops the
// atom from the next answer, also after recalls that read the key live.
TEST(SealedRecall, a_key_erased_under_a_fresh_state_drops_its_atom) {
  RecallSet p(true);
  RebuildCounter rebuilds;
  for (int round = 0; round < 3; ++round) {  // exact while built, then cached
    ASSERT_EQ(sealed_ids(p.recall(RecallSet::query(4, kNearest))),
              (std::vector<std::int64_t>{p.a4, p.a3, p.a2, p.a1}))
        << round;
  }
  auto connection = connect(p.core());
  auto key = connection.query(
      fmt::format("SELECT key_slot, key_gen FROM {} WHERE id = {}", kSealedRecallTable, p.a3));
  ASSERT_TRUE(key && key->rows.size() == 1);
  const AtomSlotRef item{static_cast<std::uint64_t>(p.a3),
                         static_cast<std::uint32_t>(key->rows[0][0].as_integer()),
                         static_cast<std::uint64_t>(key->rows[0][1].as_integer())};
  {
    LifecycleGuard guard(p.core());
    ASSERT_TRUE(p.core()->atom_store().erase_slots(std::span(&item, 1),
                                                   p.core()->key_lifecycle_counter()));
  }
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(sealed_ids(p.recall(RecallSet::query(4, kNearest))),
              (std::vector<std::int64_t>{p.a4, p.a2, p.a1}))
        << round;
  }
  EXPECT_EQ(rebuilds.count, 1);  // served from the cached state throughout
}

// A change made to the atom table through SQL rather than by the engine is
// a commit no cached index can account for: an engine insert made after it
// does not carry the index over it, so recall answers from the rows as they
// now are, as fetch_by_ids does. Both region kinds, the cached road twice.
TEST(SealedRecall, rows_changed_through_sql_are_recalled_as_they_are) {
  struct Case {
    const char* name;
    const char* change;  // {0}: the atom table, {1}: the atom's id
    bool expired_first;  // the atom's expiry set in the past before the index is built
    bool present;        // the atom is live after the change
  };
  const std::vector<Case> cases = {
      {"deleted", "DELETE FROM {0} WHERE id = {1}", false, false},
      {"expired",
       "UPDATE {0} SET expires_at = TIMESTAMP '2001-01-01 00:00:00' WHERE id = {1}", false,
       false},
      {"expiry cleared", "UPDATE {0} SET expires_at = NULL WHERE id = {1}", true, true},
  };
  for (const Case& c : cases) {
    for (const bool encrypted : {false, true}) {
      const std::string label = fmt::format("{} {}", c.name, encrypted ? "encrypted" : "plain");
      RecallSet p(encrypted);
      const std::string table = encrypted ? std::string(kSealedRecallTable) : "memory_atoms_d2_l2";
      if (c.expired_first)
        run(p.core(), fmt::format("UPDATE {} SET expires_at = TIMESTAMP '2001-01-01 00:00:00' "
                                  "WHERE id = {}",
                                  table, p.a3));
      RecallQuery at_a3 = RecallSet::query(10, kNearest);
      at_a3.embedding = std::vector<float>{2, 0};
      for (int round = 0; round < 3; ++round) ASSERT_TRUE(p.recall(at_a3)) << label;  // built
      run(p.core(), fmt::format(fmt::runtime(c.change), table, p.a3));
      p.plant("after the change", {9, 0}, 0);
      auto fetched = p.memory().fetch_by_ids("r", std::span(&p.a3, 1));
      ASSERT_TRUE(fetched && fetched->size() == 1) << label;
      ASSERT_EQ(fetched->front().has_value(), c.present) << label;
      for (int round = 0; round < 2; ++round) {
        auto hits = p.recall(at_a3);
        ASSERT_TRUE(hits) << label << ": " << hits.error().message();
        const auto found = std::find_if(hits->begin(), hits->end(),
                                        [&](const UnsealedAtom& hit) { return hit.id == p.a3; });
        EXPECT_EQ(found != hits->end(), c.present) << label << " round " << round;
        if (found != hits->end()) {
          EXPECT_EQ(found->text, "green apple") << label;
        }
        EXPECT_EQ(hits->size(), c.present ? 5u : 4u) << label << " round " << round;
      }
    }
  }
}

// The same with the SQL write landing right after an engine insert commits
// and before the engine reads the table's new state: that state holds both
// writes, so the index is not carried forward to it.
TEST(SealedRecall, a_sql_write_just_after_an_insert_is_not_carried_over) {
  RecallSet p(true);
  RecallQuery at_a3 = RecallSet::query(10, kNearest);
  at_a3.embedding = std::vector<float>{2, 0};
  for (int round = 0; round < 3; ++round) ASSERT_TRUE(p.recall(at_a3));
  {
    bool done = false;
    ScopedFaultHook hook([&](std::string_view point) -> std::optional<IoError> {
      if (point == "remember.committed" && !done) {
        done = true;
        run(p.core(), fmt::format("DELETE FROM {} WHERE id = {}", kSealedRecallTable, p.a3));
      }
      return std::nullopt;
    });
    p.plant("after the change", {9, 0}, 0);
    ASSERT_TRUE(done);
  }
  for (int round = 0; round < 2; ++round) {
    const auto ids = sealed_ids(p.recall(at_a3));
    EXPECT_EQ(std::find(ids.begin(), ids.end(), p.a3), ids.end()) << round;
    EXPECT_EQ(ids.size(), 4u) << round;
  }
}

TEST(SealedRecall, a_region_dropped_before_the_read_is_detached) {
  RecallSet p(true);
  ASSERT_TRUE(p.recall(RecallSet::query(4)));
  run(p.core(), "DELETE FROM memory_regions WHERE name = 'r'");
  EXPECT_EQ(outcome(p.recall(RecallSet::query(4))),
            "region 'r' not found (call create_region first)");
  EXPECT_EQ(outcome(p.memory().attachment("r")).rfind("region 'r'", 0), 0u);
}

}  // namespace
}  // namespace orvanta::mem::test
