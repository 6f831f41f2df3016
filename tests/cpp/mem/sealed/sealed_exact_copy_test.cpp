// The exact road of an encrypted region while its index is being built: the
// window ranked from the copy of opened atoms the cell keeps (first pass,
// later passes, passes after appends) against the opened atoms ranked one by
// one with the index's own distance, under every metric, kind filter, expiry,
// tie, zero vector and window; and the copy going wherever the cell's
// state goes (forget, erasure of a key).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/background_builds.h"
#include "mem/atom_fixture.h"
#include "mem/clock.h"
#include "mem/embedding_metric.h"
#include "mem/lifecycle_guard.h"
#include "mem/recall_fixture.h"
#include "mem/regions/attachment_registry.h"
#include "mem/remember_fixture.h"
#include "mem/sealed/sealed_exact_copy.h"
#include "mem/sealed/sealed_window.h"
#include "sql/session/connection.h"

namespace orvanta::mem::test {
namespace {

constexpr std::uint64_t kDim = 8;

struct ModelAtom {
  std::int64_t id = 0;
  std::string kind;
  std::vector<float> vector;
  bool expired = false;
};

// A reproducible vector in [-1, 1); every fifth one repeats the one before
// (equal distances), and seed 0 is all zeros.
std::vector<float> vector_of(std::uint64_t seed) {
  std::vector<float> v(kDim, 0.0f);
  if (seed == 0) return v;
  std::uint64_t s = (seed - seed % 5 + (seed % 5 == 0 ? 0 : 1)) * 0x9E3779B97F4A7C15ULL + 7;
  for (float& x : v) {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    x = static_cast<float>(static_cast<double>(s >> 11) / 9007199254740992.0 * 2 - 1);
  }
  return v;
}

class SealedExactCopyTest : public ::testing::TestWithParam<EmbeddingMetric> {
 protected:
  void SetUp() override {
    auto created = memory().create_encrypted_region("c", mock(kDim, GetParam()));
    ASSERT_TRUE(created) << created.error().message();
    // The build is kept busy: every recall takes the exact road.
    const std::string key = "sealed:" + std::to_string(*created);
    ASSERT_TRUE(memory().background_builds().start(key, [held = held_](BackgroundBuilds::Lease& lease) {
      while (held->load() && !cancel_requested(lease.cancel())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }));
    for (std::uint64_t seed = 0; seed < 120; ++seed) add(seed);
  }
  void TearDown() override {
    held_->store(false);
    memory().background_builds().wait_idle();
  }

  Memory& memory() { return engine_.memory(); }

  void add(std::uint64_t seed) {
    AtomInput input = atom("atom " + std::to_string(seed), "{}", vector_of(seed));
    input.kind = seed % 3 == 0 ? "note" : "fact";
    const bool expired = seed % 17 == 16;
    if (expired) input.expires_at = now_micros() - 1'000'000;
    auto id = memory().remember("c", input);
    ASSERT_TRUE(id) << id.error().message();
    model_.push_back({*id, input.kind, vector_of(seed), expired});
  }

  // The window of `query` ranked one opened atom at a time with the distance
  // the index reports for its points: distances ascending, then equal ones
  // and those without one (last) by id.
  std::vector<std::pair<std::int64_t, std::optional<float>>> expected(const RecallQuery& query,
                                                                      std::uint64_t window) {
    std::vector<std::pair<std::int64_t, std::optional<float>>> out;
    const bool zero_query = GetParam() == EmbeddingMetric::Cosine && all_zero_vector(*query.embedding);
    vector::AnnPointDistance measure(ann_metric_of(GetParam()), *query.embedding);
    for (const ModelAtom& a : model_) {
      if (a.expired || (!query.kinds.empty() && std::find(query.kinds.begin(), query.kinds.end(), a.kind) == query.kinds.end()))
        continue;
      std::optional<float> distance;
      if (!zero_query) distance = measure(a.vector);
      out.emplace_back(a.id, distance);
    }
    std::sort(out.begin(), out.end(), before);
    if (out.size() > window) out.resize(window);
    return out;
  }

  static bool before(const std::pair<std::int64_t, std::optional<float>>& a,
                     const std::pair<std::int64_t, std::optional<float>>& b) {
    if (a.second && b.second && *a.second != *b.second) return *a.second < *b.second;
    if (a.second.has_value() != b.second.has_value()) return a.second.has_value();
    return a.first < b.first;
  }

  // One exact pass's candidates, in the window's order.
  std::vector<std::pair<std::int64_t, std::optional<float>>> pass(const RecallQuery& query, std::uint64_t window) {
    auto attachment = memory().attachment("c");
    EXPECT_TRUE(attachment);
    auto connection = sql::session::Connection::open(engine_.core());
    EXPECT_TRUE(connection);
    LifecycleGuard guard(engine_.core());
    const SealedWindowRequest request{memory(), *attachment, query, *query.embedding, *connection, guard, nullptr};
    auto got = sealed_window_candidates(request, window);
    EXPECT_TRUE(got) << got.error().message();
    std::vector<std::pair<std::int64_t, std::optional<float>>> out;
    if (got)
      for (const RecallCandidate& c : got->candidates) out.emplace_back(c.id, c.distance);
    // Atoms read from the table (appended after the copy) come after the
    // copy's; the recall orders the window again.
    std::sort(out.begin(), out.end(), before);
    return out;
  }

  bool copy_kept() {
    auto attachment = memory().attachment("c");
    std::shared_lock<std::shared_mutex> lock(attachment->ann_cell->lock);
    return dynamic_cast<const SealedExactCopy*>(attachment->ann_cell->state.get()) != nullptr;
  }

  EngineOnFile engine_;
  std::shared_ptr<std::atomic<bool>> held_ = std::make_shared<std::atomic<bool>>(true);
  std::vector<ModelAtom> model_;
};

TEST_P(SealedExactCopyTest, ranks_what_the_opened_atoms_rank) {
  struct Case {
    const char* name;
    std::vector<std::string> kinds;
    std::uint64_t seed;  // of the query vector
    std::uint64_t window;
  };
  const Case cases[] = {
      {"all", {}, 1001, 16}, {"one", {}, 1002, 1},          {"wide", {}, 1003, 1000},
      {"notes", {"note"}, 1004, 9}, {"unknown kind", {"none"}, 1005, 8}, {"two kinds", {"fact", "note"}, 1006, 40},
      {"query on a tie", {}, 7, 12}, {"zero query", {}, 0, 20},
  };
  for (int round = 0; round < 3; ++round) {
    // Round 0 makes the copy, round 1 ranks it, round 2 ranks it with atoms
    // appended since beside it.
    if (round == 2)
      for (std::uint64_t seed = 500; seed < 506; ++seed) add(seed);
    for (const Case& c : cases) {
      RecallQuery query;
      query.k = 3;
      query.kinds = c.kinds;
      query.embedding = vector_of(c.seed);
      EXPECT_EQ(pass(query, c.window), expected(query, c.window)) << c.name << ", round " << round;
    }
    EXPECT_TRUE(copy_kept()) << round;
  }
}

// Forgetting an atom drops the copy that holds it, and no later pass ranks it.
TEST_P(SealedExactCopyTest, a_forgotten_atom_leaves_with_the_copy) {
  RecallQuery query;
  query.k = 3;
  query.embedding = vector_of(5);
  ASSERT_FALSE(pass(query, 4).empty());
  ASSERT_TRUE(copy_kept());
  const std::int64_t nearest = pass(query, 1).front().first;
  ASSERT_TRUE(memory().forget("c", std::span(&nearest, 1), true));
  EXPECT_FALSE(copy_kept());
  std::erase_if(model_, [&](const ModelAtom& a) { return a.id == nearest; });
  EXPECT_EQ(pass(query, 10), expected(query, 10));
  EXPECT_TRUE(copy_kept());
}

// Rows changed through SQL behind the engine's back give the table another
// state: the next pass ranks a new copy, never the one it kept.
TEST_P(SealedExactCopyTest, a_change_made_through_sql_is_never_ranked_from_the_old_copy) {
  RecallQuery query;
  query.k = 3;
  query.embedding = vector_of(9);
  const auto before = pass(query, 6);
  ASSERT_EQ(before, expected(query, 6));
  ASSERT_TRUE(copy_kept());
  auto attachment = memory().attachment("c");
  ASSERT_TRUE(attachment);
  auto connection = sql::session::Connection::open(engine_.core());
  ASSERT_TRUE(connection);
  const std::int64_t gone = before.front().first;
  const std::int64_t renamed = before[1].first;
  ASSERT_TRUE(connection->execute(fmt::format("DELETE FROM {} WHERE id = {}", attachment->atom_table, gone)));
  ASSERT_TRUE(connection->execute(
      fmt::format("UPDATE {} SET kind = 'moved' WHERE id = {}", attachment->atom_table, renamed)));
  std::erase_if(model_, [&](const ModelAtom& a) { return a.id == gone; });
  for (ModelAtom& a : model_)
    if (a.id == renamed) a.kind = "moved";
  for (const std::vector<std::string>& kinds : {std::vector<std::string>{}, std::vector<std::string>{"moved"}}) {
    query.kinds = kinds;
    EXPECT_EQ(pass(query, 6), expected(query, 6)) << kinds.size();
  }
}

// The engine's own append carries the copy forward only when its commit is
// the one commit since the copy's table state: after a change made through
// SQL, an append must not hand the old copy on as current (it would rank the
// deleted atom and the old kind); alone, it does, and the copy is ranked with
// the appended atoms beside it.
TEST_P(SealedExactCopyTest, an_append_carries_the_copy_only_over_its_own_commit) {
  RecallQuery query;
  query.k = 3;
  query.embedding = vector_of(9);
  const auto before = pass(query, 6);
  ASSERT_EQ(before, expected(query, 6));
  const auto kept_rows = [&] {
    auto attachment = memory().attachment("c");
    std::shared_lock<std::shared_mutex> lock(attachment->ann_cell->lock);
    const auto* copy = dynamic_cast<const SealedExactCopy*>(attachment->ann_cell->state.get());
    return copy == nullptr ? nullptr : copy->rows.get();
  };
  const SealedExactRows* first = kept_rows();
  ASSERT_NE(first, nullptr);
  add(600);
  EXPECT_EQ(kept_rows(), first) << "an append of the engine's own keeps the copy";
  EXPECT_EQ(pass(query, 6), expected(query, 6));
  EXPECT_EQ(kept_rows(), first);

  auto attachment = memory().attachment("c");
  ASSERT_TRUE(attachment);
  auto connection = sql::session::Connection::open(engine_.core());
  ASSERT_TRUE(connection);
  const std::int64_t gone = before.front().first;
  const std::int64_t renamed = before[1].first;
  ASSERT_TRUE(connection->execute(fmt::format("DELETE FROM {} WHERE id = {}", attachment->atom_table, gone)));
  ASSERT_TRUE(connection->execute(
      fmt::format("UPDATE {} SET kind = 'moved' WHERE id = {}", attachment->atom_table, renamed)));
  add(601);
  std::erase_if(model_, [&](const ModelAtom& a) { return a.id == gone; });
  for (ModelAtom& a : model_)
    if (a.id == renamed) a.kind = "moved";
  for (const std::vector<std::string>& kinds : {std::vector<std::string>{}, std::vector<std::string>{"moved"}}) {
    query.kinds = kinds;
    EXPECT_EQ(pass(query, 6), expected(query, 6)) << kinds.size();
  }
  EXPECT_NE(kept_rows(), first);
}

INSTANTIATE_TEST_SUITE_P(Metrics, SealedExactCopyTest,
                         ::testing::Values(EmbeddingMetric::Cosine, EmbeddingMetric::L2, EmbeddingMetric::Inner));

}  // namespace
}  // namespace orvanta::mem::test
