// The plaintext window served from kept atoms against the window statement
// it stands in for: the same candidates (ids, order, distances, fields,
// keyword scores from the kept words against the texts split anew) and the
// same recall answers (the kept road ranks without texts and fills the
// hits), across inserts, updates, links, expiry and forgets between the
// recalls, with kinds and non-ASCII texts.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "core/background_builds.h"
#include "core/database_core.h"
#include "core/extension_registry.h"
#include "core/fault_point.h"
#include "mem/atoms/keyed_remember.h"
#include "mem/embedding_metric.h"
#include "mem/clock.h"
#include "mem/lifecycle/eviction.h"
#include "mem/recall/keyword_leg.h"
#include "mem/recall/plain_window.h"
#include "mem/recall/read_limits.h"
#include "mem/recall_fixture.h"
#include "sql/select/vector/ann_cache.h"
#include "sql/select/vector/ann_exact_copy.h"
#include "sql/session/read_budget_scope.h"
#include "counting_allocator.h"

namespace orvanta::mem::test {
namespace {

constexpr std::uint16_t kDim = 8;
const std::string kRegion = "w";

const char* const kWords[] = {"apple", "Äpfel", "naïve", "NAÏVE", "straße", "日本語",
                              "blue",  "sky",   "ΣΟΦΙΑ", "σοφία", "e-mail", "3.14"};

void expect_same_hits(const std::vector<UnsealedAtom>& got,
                      const std::vector<UnsealedAtom>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(got[i].id, expected[i].id) << "#" << i;
    // Relevance holds a recency term taken at each call's own clock, so
    // two calls, made microseconds apart, may differ in the last bits.
    ASSERT_EQ(got[i].relevance.has_value(), expected[i].relevance.has_value()) << "#" << i;
    if (expected[i].relevance) {
      EXPECT_NEAR(*got[i].relevance, *expected[i].relevance, 1e-6) << "#" << i;
    }
    EXPECT_EQ(got[i].distance, expected[i].distance) << "#" << i;
    EXPECT_EQ(got[i].kind, expected[i].kind) << "#" << i;
    EXPECT_EQ(got[i].text, expected[i].text) << "#" << i;
    EXPECT_EQ(got[i].payload, expected[i].payload) << "#" << i;
    EXPECT_EQ(got[i].importance, expected[i].importance) << "#" << i;
    EXPECT_EQ(got[i].created_at, expected[i].created_at) << "#" << i;
  }
}

class WindowRegion {
 public:
  explicit WindowRegion(EmbeddingMetric metric, std::uint16_t dim = kDim)
      : dim_(dim), core_(memory_db()), memory_(open_memory(core_)) {
    embedder_ = std::make_shared<ScriptedEmbedder>(dim, ScriptedEmbedder::Fault::None, metric);
    EXPECT_TRUE(memory_->create_region(kRegion, embedder_));
    table_ = memory_->find_attachment(kRegion)->atom_table;
  }

  std::vector<float> vector() {
    std::normal_distribution<float> normal;
    std::vector<float> v(dim_);
    for (float& x : v) x = normal(rng_);
    return v;
  }

  std::string text() {
    std::string out;
    for (int i = 0; i < 4; ++i) {
      if (!out.empty()) out += ' ';
      out += kWords[rng_() % std::size(kWords)];
    }
    return out;
  }

  std::int64_t plant(std::string kind = "fact") {
    AtomInput input = atom(text(), fmt::format(R"({{"n": {}}})", rng_() % 5), vector());
    input.kind = std::move(kind);
    input.score = static_cast<float>(rng_() % 100) / 100.0f;
    auto id = memory_->remember(kRegion, input);
    EXPECT_TRUE(id) << id.error().message();
    settle();
    return id ? *id : -1;
  }

  void settle() {
    memory_->background_builds().wait_idle();
    memory_->core().background_builds().wait_idle();
  }

  RecallQuery query(std::uint64_t k) {
    RecallQuery q;
    q.text = text();
    q.embedding = vector();
    q.k = k;
    return q;
  }

  // The window statement's candidates, keyword-scored by splitting their
  // texts.
  std::vector<RecallCandidate> statement_window(const RecallQuery& q, std::int64_t now) {
    const RegionAttachment attachment = *memory_->find_attachment(kRegion);
    auto statement = plaintext_candidate_statement(attachment, q, *q.embedding, now);
    EXPECT_TRUE(statement);
    auto rows = fetch_plaintext_candidates(*memory_, kRegion, attachment, statement->sql,
                                           statement->params, nullptr);
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) return {};
    EXPECT_TRUE(bm25_scores(*rows, keyword_tokens(q.text), nullptr));
    return std::move(*rows);
  }

  // The kept window, asked until the atoms are kept (the first recall over a
  // table state only notes it); none when it declines twice.
  std::optional<std::vector<RecallCandidate>> kept_window(const RecallQuery& q, std::int64_t now) {
    const RegionAttachment attachment = *memory_->find_attachment(kRegion);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto window = kept_plaintext_window(*memory_, kRegion, attachment, q, *q.embedding, now,
                                          keyword_tokens(q.text), nullptr);
      EXPECT_TRUE(window) << window.error().message();
      if (window && *window) return std::move(**window);
    }
    return std::nullopt;
  }

  // Compares the two roads for `q`; false when the kept road declined.
  bool same_window(const RecallQuery& q) {
    const std::int64_t now = now_micros();
    std::optional<std::vector<RecallCandidate>> kept = kept_window(q, now);
    if (!kept) return false;
    const std::vector<RecallCandidate> expected = statement_window(q, now);
    EXPECT_EQ(kept->size(), expected.size());
    for (std::size_t i = 0; i < std::min(kept->size(), expected.size()); ++i) {
      const RecallCandidate& a = (*kept)[i];
      const RecallCandidate& b = expected[i];
      EXPECT_EQ(a.id, b.id) << "#" << i;
      EXPECT_EQ(a.distance.has_value(), b.distance.has_value()) << "#" << i;
      if (a.distance && b.distance) {
        EXPECT_EQ(*a.distance, *b.distance) << "#" << i;
      }
      EXPECT_EQ(a.kind, b.kind);
      EXPECT_EQ(a.text, b.text);
      EXPECT_EQ(a.payload, b.payload);
      EXPECT_EQ(a.importance, b.importance);
      EXPECT_EQ(a.confidence, b.confidence);
      EXPECT_EQ(a.created_at, b.created_at);
      EXPECT_EQ(a.expires_at, b.expires_at);
      EXPECT_EQ(a.immutable, b.immutable);
      EXPECT_EQ(a.keyword, b.keyword) << "#" << i;
    }
    return true;
  }

  // The recall with the kept road shut, so that the window statement answers.
  Result<std::vector<UnsealedAtom>, MemoryError> statement_recall(const RecallQuery& q) {
    ScopedFaultHook shut([](std::string_view point) -> std::optional<IoError> {
      if (point == "plain_window.kept_road") return IoError::custom(IoErrorKind::Other, "shut");
      return std::nullopt;
    });
    return memory_->recall_query(kRegion, RecallQuery(q), false, false, nullptr, nullptr);
  }

  // The recall with the kept road open; `kept` tells whether it served.
  Result<std::vector<UnsealedAtom>, MemoryError> open_recall(const RecallQuery& q, bool& kept) {
    kept = false;
    ScopedFaultHook seen([&](std::string_view point) -> std::optional<IoError> {
      if (point == "recall.ranked_without_texts") kept = true;
      return std::nullopt;
    });
    return memory_->recall_query(kRegion, RecallQuery(q), false, false, nullptr, nullptr);
  }

  // The recall answer with the kept road open and with it shut.
  void same_answers(const RecallQuery& q) {
    auto fast = memory_->recall_query(kRegion, RecallQuery(q), false, false, nullptr, nullptr);
    auto fast_again = memory_->recall_query(kRegion, RecallQuery(q), false, false, nullptr, nullptr);
    auto general = statement_recall(q);
    ASSERT_TRUE(fast && fast_again && general);
    expect_same_hits(*fast_again, *general);
  }

  Memory& memory() { return *memory_; }
  const std::shared_ptr<DatabaseCore>& core() const { return core_; }
  const std::string& table() const { return table_; }

 private:
  std::mt19937_64 rng_{20261216};
  std::uint16_t dim_;
  std::shared_ptr<DatabaseCore> core_;
  std::unique_ptr<Memory> memory_;
  std::shared_ptr<ScriptedEmbedder> embedder_;
  std::string table_;
};

class PlainWindow : public ::testing::TestWithParam<EmbeddingMetric> {};

TEST_P(PlainWindow, kept_atoms_answer_as_the_window_statement_across_writes) {
  WindowRegion w(GetParam());
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 120; ++i) ids.push_back(w.plant(i % 3 == 0 ? "note" : "fact"));

  RecallQuery narrow = w.query(5);
  narrow.kinds = {"note", "missing"};
  RecallQuery superseded_too = w.query(7);
  superseded_too.include_superseded = true;
  // Every atom lies in a window of 4096 rows, so once ids[2] is superseded
  // the windows of every kind decline (the statement drops it); the window
  // of notes never holds it, and include_superseded keeps it.
  bool superseded = false;
  const auto check_all = [&](const char* step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(w.same_window(w.query(3)), !superseded);
    EXPECT_EQ(w.same_window(w.query(20)), !superseded);
    EXPECT_TRUE(w.same_window(narrow));
    EXPECT_TRUE(w.same_window(superseded_too));
    w.same_answers(w.query(10));
  };
  check_all("loaded");

  for (int i = 0; i < 5; ++i) ids.push_back(w.plant());
  check_all("appended");

  run(w.core(), fmt::format("UPDATE {} SET text_content = 'σοφία straße sky', score = 0.99, "
                            "payload = '{{\"n\": 9}}' WHERE id = {}",
                            w.table(), ids[7]));
  check_all("updated");

  ASSERT_TRUE(w.memory().link(kRegion, ids[1], ids[2], 1.0f, EdgeKind::Supersedes, std::nullopt));
  superseded = true;
  check_all("linked");

  ASSERT_TRUE(w.memory().forget(kRegion, std::vector<std::int64_t>{ids[3], ids[4]}, true));
  check_all("forgotten");
}

// While the region's index is being built, the id statement ranks an exact
// copy of the region's vectors; the atoms then kept share its rows instead
// of holding every vector a second time, and answer as the statement does.
TEST_P(PlainWindow, kept_atoms_share_the_vectors_of_the_exact_road) {
  WindowRegion w(GetParam());
  for (int i = 0; i < 60; ++i) w.plant(i % 2 ? "note" : "fact");
  const auto registry = w.core()->extensions();
  registry->with_lock([](ExtensionRegistry::Locked& r) { r.erase_prefix("ann:"); });
  const std::string index_key = sql::select::ann_cache_key(
      w.table(), 3, static_cast<std::uint8_t>(ann_metric_of(GetParam())));
  // The index build kept busy, so that the recall takes the exact road.
  auto held = std::make_shared<std::atomic<bool>>(true);
  ASSERT_TRUE(w.core()->background_builds().start(index_key, [held](BackgroundBuilds::Lease& lease) {
    while (held->load() && !cancel_requested(lease.cancel()))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }));
  EXPECT_TRUE(w.same_window(w.query(10)));
  const auto copy = registry->get<sql::select::AnnExactCopy>(sql::select::ann_exact_copy_key(index_key));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->row_ids.size(), 60u);
  EXPECT_GE(copy.use_count(), 3);  // the registry, this test and the kept atoms
  EXPECT_TRUE(w.same_window(w.query(3)));
  held->store(false);
  w.settle();
}

TEST_P(PlainWindow, a_window_holding_an_expired_or_superseded_atom_goes_to_the_statement) {
  WindowRegion w(GetParam());
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 40; ++i) ids.push_back(w.plant());
  const RecallQuery q = w.query(10);
  ASSERT_TRUE(w.same_window(q));

  // Every atom is in a window of 4096 rows: one expired atom leaves it.
  run(w.core(), fmt::format("UPDATE {} SET expires_at = TIMESTAMP '2001-01-01 00:00:00' WHERE "
                            "id = {}",
                            w.table(), ids[5]));
  EXPECT_FALSE(w.same_window(q));
  const std::vector<RecallCandidate> window = w.statement_window(q, now_micros());
  EXPECT_EQ(window.size(), ids.size() - 1);
  w.same_answers(q);

  ASSERT_TRUE(w.memory().link(kRegion, ids[8], ids[9], 1.0f, EdgeKind::Supersedes, std::nullopt));
  EXPECT_FALSE(w.same_window(q));
  RecallQuery all = w.query(10);
  all.include_superseded = true;
  EXPECT_FALSE(w.same_window(all));  // the expired atom is still out
  w.same_answers(q);
}

// Reading the kept atoms decodes each atom's row once: the region's
// supersedes edges are matched against the atoms read, not joined with the
// atom table (which decoded every row, vectors and all, once per end). An
// edge to an atom of another region sharing the table supersedes nothing
// in this one.
TEST_P(PlainWindow, reading_the_kept_atoms_decodes_each_row_once) {
  constexpr std::uint16_t kWide = 256;
  WindowRegion w(GetParam(), kWide);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 300; ++i) ids.push_back(w.plant());
  ASSERT_TRUE(w.memory().create_region(
      "elsewhere", std::make_shared<ScriptedEmbedder>(kWide, ScriptedEmbedder::Fault::None, GetParam())));
  const auto other = w.memory().remember("elsewhere", atom("far away", "{}", w.vector()));
  ASSERT_TRUE(other) << other.error().message();
  const RecallQuery q = w.query(10);
  ASSERT_TRUE(w.kept_window(q, now_micros()));
  w.settle();
  // Edges written behind the engine: the atom table (and so its index or
  // exact copy) stays as it was, the atoms are read again.
  for (const auto& [src, dst] : {std::pair{ids[1], *other}, std::pair{*other, ids[2]}}) {
    run(w.core(), fmt::format("INSERT INTO memory_edges (src_id, dst_id, kind) VALUES ({}, {}, "
                              "'supersedes')",
                              src, dst));
  }
  std::optional<std::vector<RecallCandidate>> kept;
  const std::size_t bytes =
      orvanta::test::bytes_allocated_in([&] { kept = w.kept_window(q, now_micros()); });
  ASSERT_TRUE(kept);
  // Against a statement reading every row of the table once. The kept read
  // (its id statement, the rows streamed into kept atoms, their words)
  // asks for about 6.5 times that; joining the edges with the atom table
  // read every row twice more, about 12.5 times.
  sql::session::Connection reader = connect(w.core());
  const std::size_t one_read = orvanta::test::bytes_allocated_in(
      [&] { ASSERT_TRUE(reader.query(fmt::format("SELECT * FROM {}", w.table()))); });
  EXPECT_LT(bytes, 9 * one_read) << one_read;
  // Each edge has an end outside the region: no atom of it is superseded.
  EXPECT_EQ(kept->size(), ids.size());
  w.same_answers(q);
}

// The atoms are read by the first recall of an empty cell (after attach) and
// carried over the engine's appends and forgets; a state written behind the
// engine's back is read on its second recall, never on the first: a region
// written so before each recall is not scanned by them.
TEST_P(PlainWindow, atoms_are_read_at_once_then_on_the_second_recall_over_a_state_written_behind) {
  WindowRegion w(GetParam());
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 30; ++i) ids.push_back(w.plant());
  int reads = 0;
  ScopedFaultHook hook([&](std::string_view point) -> std::optional<IoError> {
    if (point == "plain_window.atoms_read") ++reads;
    return std::nullopt;
  });
  const auto recall = [&] {
    ASSERT_TRUE(w.memory().recall_query(kRegion, w.query(5), false, false, nullptr, nullptr));
  };
  recall();
  EXPECT_EQ(reads, 1);
  for (int round = 0; round < 3; ++round) {
    w.plant();
    recall();
    EXPECT_EQ(reads, 1) << round;
  }
  for (int round = 0; round < 3; ++round) {
    run(w.core(), fmt::format("UPDATE {} SET score = 0.{} WHERE id = {}", w.table(), round + 1,
                              ids[static_cast<std::size_t>(round)]));
    recall();
    EXPECT_EQ(reads, 1) << round;
  }
  recall();
  EXPECT_EQ(reads, 2);
  recall();
  EXPECT_EQ(reads, 2);
  ASSERT_TRUE(w.memory().forget(kRegion, std::vector<std::int64_t>{ids[9]}, true));
  recall();
  EXPECT_EQ(reads, 2);
  w.same_answers(w.query(10));
}

// The kept atoms are carried over the engine's own appends (remember, a
// batch, a remember linked to its sources, keyed remembers, and a replacing
// keyed write, which deletes the atom it replaces): the next recall is
// served from them without reading the region again, and so are forgets and
// evictions, which drop the atoms they delete. A change through SQL, alone or landing
// right after an engine write's commit, leaves the window behind, to be read
// again. Every window and answer is the statement's.
TEST_P(PlainWindow, kept_atoms_ride_over_the_engines_own_appends_alone) {
  WindowRegion w(GetParam());
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 60; ++i) ids.push_back(w.plant(i % 4 == 0 ? "note" : "fact"));
  ASSERT_TRUE(w.same_window(w.query(5)));  // kept
  int reads = 0;
  ScopedFaultHook counting([&](std::string_view point) -> std::optional<IoError> {
    if (point == "plain_window.atoms_read") ++reads;
    return std::nullopt;
  });
  // A copy of the write's atom, its vector too: a tie broken by id.
  const std::string copy_row = fmt::format(
      "INSERT INTO {0} (id, region_id, kind, embedding, payload, text_content, score, "
      "confidence, access_count, immutable, created_at, accessed_at, expires_at) SELECT id + "
      "500000, region_id, kind, embedding, payload, 'sky blue', score, confidence, 0, immutable, "
      "created_at, accessed_at, expires_at FROM {0} WHERE id = {{0}}",
      w.table());
  struct Step {
    const char* name;
    std::function<void()> write;
    // SQL landing right after the engine's commit ({0} the write's id, {1}
    // the one before).
    std::string behind;
    bool carried;
    bool window = true;  // the kept window of every kind serves after the step
    bool emptied = false;  // the cell was emptied: the next recall reads at once
  };
  std::int64_t last = 0;
  const auto plant = [&] { ids.push_back(last = w.plant()); };
  const AtomInput keyed_input = atom(w.text(), "{}", w.vector());
  const auto keyed_if_absent = [&](const char* key, const AtomInput& input) {
    auto stored = w.memory().remember_if_absent_keyed(kRegion, input, {}, nullptr, key);
    ASSERT_TRUE(stored) << stored.error().message();
    if (stored->inserted) ids.push_back(last = stored->id);
  };
  std::int64_t replacing = 0;
  const auto keyed_replacing = [&](const char* key) -> std::int64_t {
    auto stored = w.memory().remember_replacing_keyed(kRegion, atom(w.text(), "{}", w.vector()), key);
    EXPECT_TRUE(stored && stored->inserted);
    if (!stored) return 0;
    ids.push_back(last = stored->id);
    return stored->id;
  };
  const std::vector<Step> steps = {
      {"remember", plant, "", true},
      {"batch", [&] {
         std::vector<AtomInput> atoms;
         for (int i = 0; i < 3; ++i) atoms.push_back(atom(w.text(), "{}", w.vector()));
         auto stored = w.memory().remember_batch(kRegion, atoms);
         ASSERT_TRUE(stored);
         last = stored->back();
         ids.insert(ids.end(), stored->begin(), stored->end());
       }, "", true},
      {"remember with sources", [&] {
         auto id = w.memory().remember(kRegion, atom(w.text(), "{}", w.vector()),
                                       std::vector<std::int64_t>{ids[1], ids[2]});
         ASSERT_TRUE(id);
         ids.push_back(last = *id);
       }, "", true},
      {"sql delete", [&] { run(w.core(), fmt::format("DELETE FROM {} WHERE id = {}", w.table(), ids[5])); },
       "", false},
      {"remember", plant, "", true},
      {"delete behind", plant, fmt::format("DELETE FROM {} WHERE id = {}", w.table(), ids[6]), false},
      // An expired atom in the window sends it to the statement (see
      // a_window_holding_an_expired...), until the next step clears it.
      {"expiry behind", plant,
       fmt::format("UPDATE {} SET expires_at = TIMESTAMP '2001-01-01 00:00:00' WHERE id = {{0}}",
                   w.table()),
       false, false},
      {"unexpired behind", plant,
       fmt::format("UPDATE {} SET expires_at = NULL WHERE id = {{1}}", w.table()), false},
      {"text behind", plant,
       fmt::format("UPDATE {} SET text_content = 'apple sky' WHERE id = {}", w.table(), ids[8]), false},
      {"embedding behind", plant,
       fmt::format("UPDATE {0} SET embedding = (SELECT embedding FROM {0} WHERE id = {{0}}) WHERE id = {1}",
                   w.table(), ids[9]),
       false},
      {"insert behind", plant, copy_row, false},
      // Its id lies above the engine's next ones, which are then not
      // carried (kept atoms are appended in id order) until it goes.
      {"remember below", plant, "", false},
      {"sql delete above", [&] { run(w.core(), fmt::format("DELETE FROM {} WHERE id > 500000", w.table())); },
       "", false},
      {"remember", plant, "", true},
      {"forget", [&] { ASSERT_TRUE(w.memory().forget(kRegion, std::vector<std::int64_t>{ids[10]}, true)); },
       "", true},
      {"forget several", [&] {
         ASSERT_TRUE(w.memory().forget(kRegion, std::vector<std::int64_t>{ids[14], ids[15], last}, true));
       }, "", true},
      {"evict", [&] {
         auto evicted = w.memory().evict(kRegion, EvictionPolicy{EvictionPolicy::Lru{0.9f}});
         ASSERT_TRUE(evicted) << evicted.error().message();
         ASSERT_GT(*evicted, 0u);
       }, "", true},
      {"remember", plant, "", true},
      // Keyed writes: a new key, its replay (no write), a batch of new keys,
      // a replacing write of a new key, then of the same key (the atom it
      // replaces is deleted with its edges).
      {"keyed", [&] { keyed_if_absent("a", keyed_input); }, "", true},
      {"keyed replay", [&] { keyed_if_absent("a", keyed_input); }, "", true},
      {"keyed batch", [&] {
         std::vector<KeyedAtom> entries;
         for (const char* key : {"b", "c"}) entries.push_back({atom(w.text(), "{}", w.vector()), key});
         auto stored = w.memory().remember_if_absent_keyed_batch(kRegion, entries);
         ASSERT_TRUE(stored);
         ASSERT_TRUE(stored->back().inserted);
         ids.push_back(last = stored->back().id);
       }, "", true},
      {"keyed replacing", [&] { replacing = keyed_replacing("d"); }, "", true},
      // The replacing atom supersedes a fact: every window of facts holds
      // it, so none is served from the kept atoms.
      {"link superseding", [&] {
         ASSERT_TRUE(w.memory().link(kRegion, replacing, ids[11], 1.0f, EdgeKind::Supersedes,
                                     std::nullopt));
       }, "", false, false},
      // Replaced, it is deleted with its edge: the fact is back in the
      // windows, which the carried atoms serve.
      {"keyed replacing again", [&] { replacing = keyed_replacing("d"); }, "", true},
      {"keyed behind", [&] { keyed_if_absent("e", atom(w.text(), "{}", w.vector())); },
       fmt::format("DELETE FROM {} WHERE id = {}", w.table(), ids[12]), false},
      // A trigger changes another atom inside the engine's own commit: with
      // one commit between the states, only the trigger tells it apart.
      {"trigger", [&] {
         run(w.core(), fmt::format("CREATE TRIGGER retext AFTER INSERT ON {0} FOR EACH ROW BEGIN "
                                   "UPDATE {0} SET text_content = 'apple sky' WHERE id = {1}; END",
                                   w.table(), ids[13]));
         ASSERT_TRUE(w.same_window(w.query(5)));  // kept again after the DDL
         plant();
       }, "", false},
      {"trigger dropped", [&] {
         run(w.core(), "DROP TRIGGER retext");
         ASSERT_TRUE(w.same_window(w.query(5)));
         plant();
       }, "", true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.behind.empty()) {
      step.write();
    } else {
      bool done = false;
      ScopedFaultHook hook([&](std::string_view point) -> std::optional<IoError> {
        if (point == "remember.committed" && !done) {
          done = true;
          run(w.core(), fmt::format(fmt::runtime(step.behind), last + 1, last));
        }
        if (point == "plain_window.atoms_read") ++reads;
        return std::nullopt;
      });
      step.write();
      ASSERT_TRUE(done);
    }
    const int before = reads;
    bool kept = false;
    ASSERT_TRUE(w.open_recall(w.query(10), kept));
    EXPECT_EQ(kept, step.carried || step.emptied);  // (its hook hides the reads)
    EXPECT_EQ(w.same_window(w.query(10)), step.window);  // kept again when it was not
    RecallQuery notes = w.query(4);
    notes.kinds = {"note"};
    EXPECT_TRUE(w.same_window(notes));  // never holds the writes' facts
    w.same_answers(w.query(10));
    EXPECT_EQ(reads, before + (step.carried || step.emptied ? 0 : 1));
  }
}

// A region whose ids are spread thin among another region's (so its kept
// atoms are found by search, not by a table of places) answers the same.
TEST_P(PlainWindow, kept_atoms_with_sparse_ids_answer_as_the_window_statement) {
  WindowRegion w(GetParam());
  ASSERT_TRUE(w.memory().create_region("other", std::make_shared<ScriptedEmbedder>(
                                                    kDim, ScriptedEmbedder::Fault::None,
                                                    GetParam())));
  std::vector<AtomInput> filler;
  for (int i = 0; i < 60; ++i) filler.push_back(atom("filler", "{}", w.vector()));
  for (int i = 0; i < 30; ++i) {
    w.plant();
    ASSERT_TRUE(w.memory().remember_batch("other", filler));
  }
  EXPECT_TRUE(w.same_window(w.query(10)));
  w.same_answers(w.query(10));
  w.same_answers(w.query(40));
}

// A window of thousands of atoms (its distances scored in blocks on the
// thread pool) answers as the statement does.
TEST_P(PlainWindow, a_window_of_thousands_answers_as_the_window_statement) {
  WindowRegion w(GetParam());
  std::vector<AtomInput> batch;
  for (int i = 0; i < 2600; ++i) {
    AtomInput input = atom(w.text(), fmt::format(R"({{"n": {}}})", i % 7), w.vector());
    input.score = static_cast<float>(i % 100) / 100.0f;
    batch.push_back(std::move(input));
  }
  ASSERT_TRUE(w.memory().remember_batch(kRegion, batch));
  w.settle();
  EXPECT_TRUE(w.same_window(w.query(10)));
  w.same_answers(w.query(10));
  w.same_answers(w.query(100));
}

// Where a recall's read budgets sit: one budget on the row and SQL stacks
// beside an ample result budget (as a bounded request has them), one on the
// SQL stack alone, or one on the row stack alone.
enum class BudgetShape { Request, SqlOnly, RowsOnly };

// `recall` run under a budget of `shape` holding `remaining` bytes with a
// per-item limit `per_item`; its answer and the bytes the budget has left.
template <class Recall>
auto under_budget(BudgetShape shape, std::uint64_t remaining, std::uint64_t per_item,
                  Recall&& recall) {
  auto budget = std::make_shared<ReadBudget>();
  budget->max_value = per_item;
  budget->remaining.store(remaining);
  auto ample = std::make_shared<ReadBudget>();
  ample->max_value = UINT64_MAX / 4;
  ample->remaining.store(UINT64_MAX / 4);
  std::optional<RequestBudgetScope> request;
  std::optional<sql::session::ReadBudgetScope> sql_only;
  std::optional<BudgetScope> rows_only;
  switch (shape) {
    case BudgetShape::Request:
      request.emplace(RequestBudgets{budget, ample});
      break;
    case BudgetShape::SqlOnly:
      sql_only.emplace(budget);
      break;
    case BudgetShape::RowsOnly:
      rows_only.emplace(BudgetStack::Rows, budget);
      break;
  }
  auto answer = recall();
  return std::pair{std::move(answer), budget->remaining.load()};
}

constexpr BudgetShape kShapes[] = {BudgetShape::Request, BudgetShape::SqlOnly,
                                   BudgetShape::RowsOnly};
constexpr std::uint64_t kAmple = UINT64_MAX / 4;

// A region of facts and notes, one note superseding another, sharing its
// atom table with a second region.
void plant_budget_region(WindowRegion& w, EmbeddingMetric metric) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 150; ++i) ids.push_back(w.plant(i % 3 == 0 ? "note" : "fact"));
  ASSERT_TRUE(w.memory().create_region(
      "other", std::make_shared<ScriptedEmbedder>(kDim, ScriptedEmbedder::Fault::None, metric)));
  std::vector<AtomInput> filler;
  for (int i = 0; i < 40; ++i) filler.push_back(atom("filler", "{}", w.vector()));
  ASSERT_TRUE(w.memory().remember_batch("other", filler));
  ASSERT_TRUE(w.memory().link(kRegion, ids[0], ids[3], 1.0f, EdgeKind::Supersedes, std::nullopt));
  w.settle();
}

// Under read budgets the kept atoms serve the window and charge each budget
// what the statement's road is charged for the same answer; keeping them,
// done by a recall under a budget, is charged nothing. A window they cannot
// serve is the statement's and charged as before.
TEST_P(PlainWindow, under_read_budgets_kept_atoms_serve_and_charge_as_the_statement) {
  WindowRegion w(GetParam());
  plant_budget_region(w, GetParam());

  RecallQuery first = w.query(5);
  first.kinds = {"fact"};
  bool kept = false;
  std::uint64_t left[3];
  for (int i = 0; i < 3; ++i) {
    auto [answer, rest] = under_budget(BudgetShape::Request, kAmple, kAmple,
                                       [&] { return w.open_recall(first, kept); });
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_TRUE(kept) << "recall " << i;  // the first reads the atoms of the empty cell
    left[i] = rest;
  }
  EXPECT_EQ(left[0], left[1]) << "keeping the atoms was charged";
  EXPECT_EQ(left[1], left[2]);

  struct Case {
    const char* name;
    std::uint64_t k;
    std::vector<std::string> kinds;
    bool include_superseded;
    bool kept;
  };
  const Case cases[] = {
      {"facts, superseded atoms left out", 5, {"fact"}, false, true},
      {"every kind with superseded atoms", 10, {}, true, true},
      {"notes with superseded atoms", 3, {"note"}, true, true},
      {"every kind, a superseded atom in the window", 8, {}, false, false},
  };
  for (const Case& c : cases) {
    RecallQuery q = w.query(c.k);
    q.kinds = c.kinds;
    q.include_superseded = c.include_superseded;
    for (const BudgetShape shape : kShapes) {
      SCOPED_TRACE(fmt::format("{}, shape {}", c.name, static_cast<int>(shape)));
      auto [statement, statement_left] =
          under_budget(shape, kAmple, kAmple, [&] { return w.statement_recall(q); });
      auto [open, open_left] =
          under_budget(shape, kAmple, kAmple, [&] { return w.open_recall(q, kept); });
      ASSERT_TRUE(statement && open);
      EXPECT_EQ(kept, c.kept);
      expect_same_hits(*open, *statement);
      EXPECT_LT(statement_left, kAmple);
      EXPECT_EQ(open_left, statement_left);
      if (!c.kept) continue;
      // The window alone, as a reranked recall takes it, charged alike.
      const std::int64_t now = now_micros();
      auto [window, window_left] =
          under_budget(shape, kAmple, kAmple, [&] { return w.kept_window(q, now); });
      auto [expected, expected_left] =
          under_budget(shape, kAmple, kAmple, [&] { return w.statement_window(q, now); });
      ASSERT_TRUE(window);
      EXPECT_EQ(window->size(), expected.size());
      EXPECT_EQ(window_left, expected_left);
    }
  }
}

// Budgets around what the statement's road is charged: a recall it is
// refused under is refused with the same error though the kept atoms could
// serve it, and one it answers the kept atoms answer alike, charged alike.
TEST_P(PlainWindow, a_budget_refuses_a_recall_alike_on_both_roads) {
  WindowRegion w(GetParam());
  plant_budget_region(w, GetParam());
  RecallQuery q = w.query(5);
  q.kinds = {"fact"};
  bool kept = false;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(w.open_recall(q, kept));
  ASSERT_TRUE(kept);

  for (const BudgetShape shape : kShapes) {
    const std::uint64_t charged =
        kAmple - under_budget(shape, kAmple, kAmple, [&] { return w.statement_recall(q); }).second;
    // Whether the statement answers; none where the shape decides (the
    // statement's SQL reads charge smaller items than an atom's decoding).
    struct Budget {
      std::uint64_t remaining;
      std::uint64_t per_item;
      std::optional<bool> answers;
    };
    const Budget budgets[] = {
        {0, kAmple, false},          {charged / 2, kAmple, false}, {charged - 1, kAmple, false},
        {charged, kAmple, true},     {charged + 1, kAmple, true},  {kAmple, 16, std::nullopt},
        {kAmple, kAmple, true},
    };
    for (const Budget& b : budgets) {
      SCOPED_TRACE(fmt::format("shape {}, {} bytes, {} per item", static_cast<int>(shape),
                               b.remaining, b.per_item));
      auto [statement, statement_left] =
          under_budget(shape, b.remaining, b.per_item, [&] { return w.statement_recall(q); });
      auto [open, open_left] =
          under_budget(shape, b.remaining, b.per_item, [&] { return w.open_recall(q, kept); });
      if (b.answers) {
        ASSERT_EQ(statement.has_value(), *b.answers);
      }
      ASSERT_EQ(open.has_value(), statement.has_value());
      if (!statement) {
        EXPECT_EQ(open.error().message(), statement.error().message());
        EXPECT_TRUE(statement.error().is<MemoryError::ReadLimitExceeded>());
        EXPECT_EQ(open_left, statement_left);
        continue;
      }
      expect_same_hits(*open, *statement);
      EXPECT_EQ(open_left, statement_left);
      EXPECT_TRUE(kept);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Metrics, PlainWindow,
                         ::testing::Values(EmbeddingMetric::Cosine, EmbeddingMetric::L2,
                                           EmbeddingMetric::Inner));

}  // namespace
}  // namespace orvanta::mem::test
