// Recall ranking a kept window without its texts (a plaintext region's kept
// atoms, an encrypted region's cached state), the keyword leg scored from
// the words counted when they were kept, against the general road: the
// window's candidates with their texts, split anew for the keyword leg and
// fused. The same hits (ids, order, relevance and every field) on both
// region kinds, across appends, payload updates, links, forgets and key
// erasure between recalls.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <random>

#include "core/atom_store_access.h"
#include "core/fault_point.h"
#include "mem/clock.h"
#include "mem/lifecycle_guard.h"
#include "mem/recall/fusion.h"
#include "mem/recall/keyword_leg.h"
#include "mem/recall_fixture.h"
#include "mem/sealed/sealed_reads.h"

namespace orvanta::mem::test {
namespace {

constexpr std::uint16_t kLeanDim = 8;
const std::string kLeanRegion = "lean";

const char* const kLeanWords[] = {"apple", "Äpfel", "naïve", "NAÏVE", "straße", "日本語", "blue",
                              "sky",   "ΣΟΦΙΑ", "σοφία", "e-mail", "3.14",  "pie",  "Pie"};

struct RegionKind {
  bool encrypted;
  EmbeddingMetric metric;
};

class LeanRegion {
 public:
  explicit LeanRegion(RegionKind kind)
      : encrypted_(kind.encrypted),
        core_(kind.encrypted ? region_keys_db(dir_.file("lean.db"), true) : memory_db()),
        memory_(open_memory(core_)) {
    embedder_ = std::make_shared<ScriptedEmbedder>(kLeanDim, ScriptedEmbedder::Fault::None, kind.metric);
    EXPECT_TRUE(kind.encrypted ? memory_->create_encrypted_region(kLeanRegion, embedder_)
                               : memory_->create_region(kLeanRegion, embedder_));
    table_ = memory_->find_attachment(kLeanRegion)->atom_table;
  }

  std::vector<float> vector() {
    std::normal_distribution<float> normal;
    std::vector<float> v(kLeanDim);
    for (float& x : v) x = normal(rng_);
    return v;
  }

  std::string text(int words) {
    std::string out;
    for (int i = 0; i < words; ++i) {
      if (!out.empty()) out += ' ';
      out += kLeanWords[rng_() % std::size(kLeanWords)];
    }
    return out;
  }

  std::int64_t plant() {
    AtomInput input =
        atom(text(1 + static_cast<int>(rng_() % 9)), fmt::format(R"({{"n": {}}})", rng_() % 5),
             vector());
    input.kind = rng_() % 3 == 0 ? "note" : "fact";
    input.score = static_cast<float>(rng_() % 100) / 100.0f;
    auto id = memory_->remember(kLeanRegion, input);
    EXPECT_TRUE(id) << id.error().message();
    settle();
    return id ? *id : -1;
  }

  void settle() {
    memory_->background_builds().wait_idle();
    memory_->core().background_builds().wait_idle();
  }

  // A query at a fixed recency anchor, so both roads fuse the same numbers.
  RecallQuery query(std::uint64_t k) {
    RecallQuery q;
    q.text = text(3);
    q.embedding = vector();
    q.k = k;
    q.as_of_micros = anchor_;
    return q;
  }

  // The general road: the window with its texts, split for the keyword leg.
  std::vector<UnsealedAtom> general(const RecallQuery& q) {
    const RegionAttachment attachment = *memory_->find_attachment(kLeanRegion);
    Result<std::vector<RecallCandidate>, MemoryError> candidates = [&] {
      if (encrypted_)
        return live_sealed_rows(*memory_, kLeanRegion, attachment, q, *q.embedding, nullptr);
      auto statement = plaintext_candidate_statement(attachment, q, *q.embedding, now_micros());
      EXPECT_TRUE(statement);
      auto rows = fetch_plaintext_candidates(*memory_, kLeanRegion, attachment, statement->sql,
                                             statement->params, nullptr);
      if (rows) {
        EXPECT_TRUE(bm25_scores(*rows, keyword_tokens(q.text), nullptr));
      }
      return rows;
    }();
    EXPECT_TRUE(candidates) << candidates.error().message();
    if (!candidates) return {};
    return score_candidates(std::move(*candidates), q.weights, *q.as_of_micros, q.k);
  }

  // Recalls `q` twice (a plaintext region keeps its atoms from the second
  // recall over a table state on; an encrypted one builds its state after
  // the first) and compares the second answer with the general road's.
  // Counts the recalls that ranked without texts.
  void same_hits(const RecallQuery& q) {
    for (int round = 0; round < 2; ++round) {
      int lean = 0;
      ScopedFaultHook hook([&](std::string_view point) -> std::optional<IoError> {
        if (point == "recall.ranked_without_texts") ++lean;
        return std::nullopt;
      });
      auto hits = memory_->recall_query(kLeanRegion, RecallQuery(q), false, false, nullptr, nullptr);
      settle();
      ASSERT_TRUE(hits) << hits.error().message();
      lean_recalls_ += lean;
      if (round == 0) continue;
      const std::vector<UnsealedAtom> expected = general(q);
      ASSERT_EQ(hits->size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) {
        const UnsealedAtom& a = (*hits)[i];
        const UnsealedAtom& b = expected[i];
        EXPECT_EQ(a.id, b.id) << "#" << i;
        EXPECT_EQ(a.relevance, b.relevance) << "#" << i;
        EXPECT_EQ(a.distance, b.distance) << "#" << i;
        EXPECT_EQ(a.kind, b.kind) << "#" << i;
        EXPECT_EQ(a.text, b.text) << "#" << i;
        EXPECT_EQ(a.payload, b.payload) << "#" << i;
        EXPECT_EQ(a.importance, b.importance) << "#" << i;
        EXPECT_EQ(a.confidence, b.confidence) << "#" << i;
        EXPECT_EQ(a.created_at, b.created_at) << "#" << i;
        EXPECT_EQ(a.expires_at, b.expires_at) << "#" << i;
        EXPECT_EQ(a.immutable, b.immutable) << "#" << i;
      }
    }
  }

  // Takes and resets the count of recalls that ranked without texts.
  int lean_recalls() { return std::exchange(lean_recalls_, 0); }

  // Erases the atom's key alone: the table and any cached state stay.
  void erase_key(std::int64_t id) {
    auto connection = connect(core_);
    auto key = connection.query(
        fmt::format("SELECT key_slot, key_gen FROM {} WHERE id = {}", table_, id));
    ASSERT_TRUE(key && key->rows.size() == 1);
    const AtomSlotRef item{static_cast<std::uint64_t>(id),
                           static_cast<std::uint32_t>(key->rows[0][0].as_integer()),
                           static_cast<std::uint64_t>(key->rows[0][1].as_integer())};
    LifecycleGuard guard(core_);
    ASSERT_TRUE(core_->atom_store().erase_slots(std::span(&item, 1),
                                                core_->key_lifecycle_counter()));
  }

  bool encrypted() const { return encrypted_; }
  Memory& memory() { return *memory_; }

 private:
  bool encrypted_;
  orvanta::testing::ScratchDir dir_;
  std::mt19937_64 rng_{20261216};
  std::shared_ptr<DatabaseCore> core_;
  std::unique_ptr<Memory> memory_;
  std::shared_ptr<ScriptedEmbedder> embedder_;
  std::string table_;
  std::int64_t anchor_ = now_micros();
  int lean_recalls_ = 0;
};

class LeanRanking : public ::testing::TestWithParam<RegionKind> {};

TEST_P(LeanRanking, hits_match_the_general_road_across_writes) {
  LeanRegion w(GetParam());
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 150; ++i) ids.push_back(w.plant());

  const auto check_all = [&](const char* step) {
    SCOPED_TRACE(step);
    w.same_hits(w.query(3));
    w.same_hits(w.query(10));
    w.same_hits(w.query(200));  // every atom a hit: every text filled
    RecallQuery notes = w.query(10);
    notes.kinds = {"note"};
    w.same_hits(notes);
    RecallQuery no_text = w.query(10);
    no_text.text.reset();
    w.same_hits(no_text);
    RecallQuery keyword_only = w.query(10);
    keyword_only.weights = FusionWeights{0, 1, 0, 0};
    w.same_hits(keyword_only);
    EXPECT_GT(w.lean_recalls(), 0);
  };
  check_all("loaded");

  // Appended atoms: an encrypted region's state keeps serving and reads
  // them from the table, with their texts, beside its lean candidates.
  for (int i = 0; i < 6; ++i) ids.push_back(w.plant());
  check_all("appended");

  ASSERT_TRUE(w.memory().update_atom_payload(kLeanRegion, ids[7], parse_json(R"({"n": 99})")));
  check_all("payload updated");

  ASSERT_TRUE(w.memory().link(kLeanRegion, ids[1], ids[2], 1.0f, EdgeKind::Supersedes, std::nullopt));
  check_all("linked");

  ASSERT_TRUE(w.memory().forget(kLeanRegion, std::vector<std::int64_t>{ids[3], ids[4]}, true));
  check_all("forgotten");

  if (w.encrypted()) {
    w.erase_key(ids[5]);
    check_all("key erased");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LeanRanking,
    ::testing::Values(RegionKind{false, EmbeddingMetric::Cosine}, RegionKind{false, EmbeddingMetric::L2},
                      RegionKind{true, EmbeddingMetric::Cosine}, RegionKind{true, EmbeddingMetric::Inner}),
    [](const ::testing::TestParamInfo<RegionKind>& info) {
      const char* metric = info.param.metric == EmbeddingMetric::Cosine ? "cosine"
                           : info.param.metric == EmbeddingMetric::L2   ? "l2"
                                                                        : "inner";
      return fmt::format("{}_{}", info.param.encrypted ? "sealed" : "plain", metric);
    });

}  // namespace
}  // namespace orvanta::mem::test
