// Memory::summarize on both kinds of region: paging by kind, what counts,
// the statistics, and the limits.
#include <gtest/gtest.h>

#include "mem/atom_fixture.h"
#include "mem/lifecycle/kind_summary.h"
#include "mem/recall/read_limits.h"

namespace orvanta::mem::test {
namespace {

// Importance and confidence keep PlantedAtom's defaults unless a test sets them; the expected
// strings show those as 0.5 and 1. With the default time, a kind's earliest and latest are both
// 5000000.
PlantedAtom of_kind(std::int64_t id, std::string kind, std::int64_t created_at = 5'000'000) {
  PlantedAtom atom;
  atom.id = id;
  atom.kind = std::move(kind);
  atom.text = fmt::format("atom {}", id);
  atom.created_at = created_at;
  return atom;
}

// "kind:count:earliest:latest:importance:confidence" per listed kind, then
// "next=" and "total=".
std::string described(const Result<KindSummaryPage, MemoryError>& page) {
  // An error becomes its message, so one string comparison covers a page and a failure alike.
  if (!page) return page.error().message();
  std::string out;
  for (const KindSummary& kind : page->kinds)
    out += fmt::format("{}:{}:{}:{}:{}:{} ", kind.kind, kind.count, kind.earliest, kind.latest,
                       kind.avg_importance, kind.avg_confidence);
  // The total comes from the page itself, not from adding up the listed kinds.
  return out + fmt::format("next={} total={}", page->next_after_kind.value_or("-"), page->total);
}

class KindSummaries : public ::testing::TestWithParam<bool> {
 protected:
  KindSummaries() : region_(engine_.memory(), "notes", GetParam()) {}
  std::string summarize(std::int64_t since, std::uint64_t limit,
                        std::optional<std::string> after = std::nullopt) {
    SummaryQuery query;
    query.since_micros = since;
    query.limit = limit;
    query.after_kind = std::move(after);
    // The region is created as "notes" and asked for as "Notes", so each call also relies on the
    // lookup ignoring case.
    return described(engine_.memory().summarize("Notes", query));
  }

  EngineOnFile engine_;
  PlantedRegion region_;
};

INSTANTIATE_TEST_SUITE_P(BothKinds, KindSummaries, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

TEST_P(KindSummaries, KindsArePagedInByteOrderWithOneTotal) {
  // Kind "a" has two atoms, at indexes 1 and 3. Their scores 1 and 2 average 1.5, their
  // confidences 1 and 0.5 average 0.75, and their times give 5000000 to 7000000.
  std::vector<PlantedAtom> atoms = {of_kind(1, "c"), of_kind(2, "a"), of_kind(3, "b"),
                                    of_kind(4, "a", 7'000'000)};
  atoms[1].score = 1;
  atoms[3].score = 2;
  atoms[3].confidence = 0.5;
  region_.plant_all(atoms);
  // The page lists three atoms, but the total is 4: it covers the kinds beyond the limit too.
  EXPECT_EQ(summarize(0, 2), "a:2:5000000:7000000:1.5:0.75 b:1:5000000:5000000:0.5:1 next=b total=4");
  EXPECT_EQ(summarize(0, 2, "b"), "c:1:5000000:5000000:0.5:1 next=- total=4");
  // Exactly as many kinds as the limit: the page is full and still names no next kind.
  EXPECT_EQ(summarize(0, 3), "a:2:5000000:7000000:1.5:0.75 b:1:5000000:5000000:0.5:1 "
                             "c:1:5000000:5000000:0.5:1 next=- total=4");
  // A cursor at the last kind gives an empty page, not an error, and the total stays.
  EXPECT_EQ(summarize(0, 1, "c"), "next=- total=4");
  // Strictly after since_micros.
  EXPECT_EQ(summarize(5'000'000, 4096), "a:1:7000000:7000000:2:0.5 next=- total=1");
  for (std::uint64_t limit : {0u, 4097u})
    EXPECT_EQ(summarize(0, limit), fmt::format("summary limit must be in 1..=4096, got {}", limit));
}

TEST_P(KindSummaries, OnlyLiveUnexpiredAtomsCount) {
  PlantedAtom expired = of_kind(1, "gone");
  expired.expires_at = 1'000;
  PlantedAtom later = of_kind(2, "kept");
  later.expires_at = std::numeric_limits<std::int64_t>::max() / 2;
  region_.plant_all({expired, later, of_kind(3, "kept"), of_kind(4, "erased")});
  // An atom of the same kind in another region: "kept" would come to 3 if the region were not
  // respected.
  PlantedRegion other(engine_.memory(), "other", GetParam());
  other.plant(of_kind(9, "kept"));
  // Only an encrypted region has atom keys to erase, so on plaintext atom 4 still counts and the
  // total is 3.
  if (GetParam()) region_.erase_key(4);
  EXPECT_EQ(summarize(0, 10), GetParam()
                                  ? "kept:2:5000000:5000000:0.5:1 next=- total=2"
                                  : "erased:1:5000000:5000000:0.5:1 kept:2:5000000:5000000:0.5:1 "
                                    "next=- total=3");
}

TEST_P(KindSummaries, StoredValuesThatDoNotFitFailTheCall) {
  PlantedAtom huge = of_kind(1, "a");
  // This fits a double but not an f32, whose largest value is about 3.4e38.
  huge.score = 1e300;
  region_.plant(huge);
  EXPECT_EQ(summarize(0, 10).rfind("stored number is outside the finite f32 range: ", 0), 0u);
}

TEST_P(KindSummaries, AResultBudgetTooSmallForTheKindNamesFails) {
  region_.plant_all({of_kind(1, "alpha"), of_kind(2, "beta")});
  auto budget = std::make_shared<ReadBudget>();
  budget->max_value = 1000;
  // "alpha" takes 5 of the 7 bytes, so 2 remain when "beta" asks for 4.
  budget->remaining = 7;
  BudgetScope scope(BudgetStack::Results, budget);
  EXPECT_EQ(summarize(0, 10),
            "memory read limit exceeded: item is 4 bytes, per-item limit is 1000 bytes, 2 bytes "
            "remain");
}

TEST(KindSummaryPages, TenThousandAtomsAcrossThreePagesAreAllCounted) {
  EngineOnFile engine;
  PlantedRegion region(engine.memory(), "notes", false);
  std::vector<PlantedAtom> atoms;
  // The id doubles as the creation time, so the even atoms run from 2 to 10000.
  for (std::int64_t id = 1; id <= 10'000; ++id) atoms.push_back(of_kind(id, id % 2 ? "odd" : "even", id));
  region.plant_all(atoms);
  SummaryQuery query;
  query.limit = 1;
  EXPECT_EQ(described(engine.memory().summarize("notes", query)),
            "even:5000:2:10000:0.5:1 next=even total=10000");
}

}  // namespace
}  // namespace orvanta::mem::test
