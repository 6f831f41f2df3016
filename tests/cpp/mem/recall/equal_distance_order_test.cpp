// A recall gives the same answer whichever road serves its window: the
// exact ranking of every atom (while no index exists yet, as right after a
// restart) or the index built beside it. Both roads measure a distance
// alike, bit for bit, and cut a run of equal distances at the same atoms
// (equal distances by ascending id); otherwise the window's normalisation
// and keyword statistics, and with them the relevances, differ. The mock
// embedder hashes words into a few dimensions, so many atoms share each
// distance.
#include <gtest/gtest.h>

#include "mem/recall_fixture.h"

namespace orvanta::mem::test {
namespace {

struct Hit {
  std::int64_t id;
  std::optional<float> distance;
  std::optional<float> relevance;
  bool operator==(const Hit&) const = default;
};

std::vector<Hit> hits_of(const Result<std::vector<UnsealedAtom>, MemoryError>& recalled) {
  EXPECT_TRUE(recalled) << recalled.error().message();
  std::vector<Hit> out;
  if (!recalled) return out;
  for (const UnsealedAtom& hit : *recalled) out.push_back({hit.id, hit.distance, hit.relevance});
  return out;
}

std::string shown(const std::vector<Hit>& hits) {
  std::string out;
  for (const Hit& hit : hits)
    out += fmt::format("{}@{}/{} ", hit.id, hit.distance.value_or(-1), hit.relevance.value_or(-1));
  return out;
}

TEST(EqualDistanceOrder, the_exact_road_and_the_index_road_answer_alike) {
  // One atom in 40 names the harbour; most others share no word with the
  // queries below, so they lie at a few distances, one of which the window
  // is cut in, and differ in length and importance.
  std::vector<AtomInput> atoms;
  for (int i = 0; i < 20000; ++i) {
    std::string text = i % 40 == 0 ? (i % 80 == 0 ? "harbour bridge" : "harbour") : "";
    if (i % 160 != 0)  // some name it alone: they lie at the query's own vector
      for (int w = 0; w <= i % 5; ++w) text += fmt::format(" filler{}", (i * 7 + w * 13) % 50);
    AtomInput input = atom(std::move(text));
    input.score = static_cast<float>((i * 7) % 11) / 10.0f;
    input.created_at = 1'000'000;  // recency equal for all
    atoms.push_back(std::move(input));
  }
  const std::vector<std::string> queries = {"harbour bridge", "harbour", "bridge"};
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    orvanta::testing::ScratchDir dir;
    auto core = region_keys_db(dir.file("order.db"), true);
    auto memory = open_memory(core);
    ASSERT_TRUE(encrypted ? memory->create_encrypted_region("r", mock(16))
                          : memory->create_region("r", mock(16)));
    for (std::size_t from = 0; from < atoms.size(); from += 1000)
      ASSERT_TRUE(memory->remember_batch(
          "r", std::span<const AtomInput>(atoms).subspan(from, 1000)));
    const auto recall = [&](const std::string& text) {
      RecallQuery q;
      q.text = text;
      q.k = 5;
      q.weights = FusionWeights{0.5f, 0.3f, 0.0f, 0.2f};
      return hits_of(memory->recall_query("r", std::move(q), false, false, nullptr, nullptr));
    };
    std::vector<std::vector<Hit>> exact;
    for (const std::string& text : queries) exact.push_back(recall(text));  // no index yet
    memory->background_builds().wait_idle();
    memory->core().background_builds().wait_idle();
    for (int round = 0; round < 2; ++round) {
      for (std::size_t q = 0; q < queries.size(); ++q) {
        const std::vector<Hit> indexed = recall(queries[q]);
        EXPECT_EQ(indexed, exact[q]) << queries[q] << " round " << round << "\n exact: "
                                     << shown(exact[q]) << "\n index: " << shown(indexed);
      }
    }
  }
}

// Every atom at one distance, more of them than the window holds: both roads
// keep the window's smallest ids, so the most important atom of the window
// (importance grows with the id) is the same atom on both.
TEST(EqualDistanceOrder, a_run_past_the_window_is_cut_at_the_smallest_ids) {
  std::vector<AtomInput> atoms;
  for (int i = 0; i < 30000; ++i) {
    AtomInput input = atom("harbour");
    input.score = static_cast<float>(i);
    input.created_at = 1'000'000;
    atoms.push_back(std::move(input));
  }
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    orvanta::testing::ScratchDir dir;
    auto core = region_keys_db(dir.file("run.db"), true);
    auto memory = open_memory(core);
    ASSERT_TRUE(encrypted ? memory->create_encrypted_region("r", mock(16))
                          : memory->create_region("r", mock(16)));
    auto ids = memory->remember_batch("r", atoms);
    ASSERT_TRUE(ids) << ids.error().message();
    const auto recall = [&] {
      RecallQuery q;
      q.text = "harbour";
      q.k = 3;
      q.weights = FusionWeights{0.0f, 0.0f, 0.0f, 1.0f};
      return hits_of(memory->recall_query("r", std::move(q), false, false, nullptr, nullptr));
    };
    const std::vector<Hit> exact = recall();
    ASSERT_EQ(exact.size(), 3u);
    EXPECT_EQ(exact[0].id, (*ids)[candidate_window(3) - 1]);
    memory->background_builds().wait_idle();
    memory->core().background_builds().wait_idle();
    for (int round = 0; round < 2; ++round)
      EXPECT_EQ(recall(), exact) << round << "\n exact: " << shown(exact);
  }
}

}  // namespace
}  // namespace orvanta::mem::test
