// The per-database ANN cache: its keys, the freshness of an entry against
// what commits recorded, blocking markers, foreign values under its keys,
// racing publications, and the tail budget of the top-k scan.
#include <gtest/gtest.h>

#include <memory>

#include "core/extension_registry.h"
#include "sql/catalog/commit_flush.h"
#include "sql/select/vector/ann_cache.h"
#include "sql/select/vector/ann_topk_scan.h"

namespace orvanta::sql::select {
namespace {

using catalog::AnnAppendHistory;
using catalog::AnnPendingWork;
using Locked = ExtensionRegistry::Locked;

// An entry over points with ids 1 and `max`, made at `generation`.
SharedAnnEntry entry(std::uint64_t max, std::uint64_t generation, std::uint8_t metric = 0) {
  // Builds a two-point index of orthogonal unit vectors. The larger id, `max`, is the highest
  // covered key, so entry(100, 5) stays usable after an append starting at 101 but not after one
  // starting at 100.
  std::vector<vector::AnnBuildRow> rows(2);
  rows[0].vector = {1.0f, 0.0f};
  rows[0].row_id = 1;
  rows[1].vector = {0.0f, 1.0f};
  rows[1].row_id = max;
  auto index = vector::AnnIndex::build(std::move(rows), 0, static_cast<vector::AnnMetric>(metric), 2);
  EXPECT_TRUE(index);
  auto out = std::make_shared<SqlAnnCacheEntry>();
  out->index = std::move(*index);
  // The config repeats what the index was built with, because a lookup compares it with the
  // caller's config and drops an entry that differs.
  out->config.dimension = 2;
  out->config.metric = metric;
  out->generation = generation;
  return out;
}

// Records an append at `generation` whose smallest new id is `lowest`. The old history is copied
// and the copy put back under the key, so earlier pairs stay and a holder of the old object sees
// no change.
void append(ExtensionRegistry& r, std::uint64_t generation, std::int64_t lowest) {
  r.with_lock([&](Locked& view) {
    auto h = std::make_shared<AnnAppendHistory>();
    if (auto old = view.get<AnnAppendHistory>("ann_append_history:t")) *h = *old;
    h->pairs.push_back({generation, lowest});
    view.put("ann_append_history:t", h);
  });
}

// Metric tags 0, 1 and 2 become the words l2, inner and cosine, and the column is written as its
// number.
TEST(AnnCacheKey, lower_cased_table_column_and_metric) {
  EXPECT_EQ(ann_cache_key("Docs", 2, 2), "ann:docs:2:cosine");
  EXPECT_EQ(ann_cache_key("Docs", 2, 0), "ann:docs:2:l2");
  EXPECT_EQ(ann_cache_key("Docs", 2, 1), "ann:docs:2:inner");
}

TEST(AnnCacheFreshness, appends_above_the_covered_keys_keep_an_entry) {
  struct Case {
    const char* what;
    std::int64_t lowest_appended;  // 0: no append
    bool pending;
    bool fresh;
  };
  const Case cases[] = {
      {"nothing since", 0, false, true},
      {"appended 101..150", 101, false, true},
      {"appended id 100", 100, false, false},
      {"appended id 7", 7, false, false},
      {"pending work", 0, true, false},
  };
  for (const Case& c : cases) {
    ExtensionRegistry r;
    const std::string key = "ann:t:1:l2";
    ASSERT_TRUE(publish_ann_cache(r, key, "t", entry(100, 5)));
    // The append is at generation 6, between the entry's 5 and the 10 passed to the lookup, so it
    // counts against the entry.
    if (c.lowest_appended != 0) append(r, 6, c.lowest_appended);
    if (c.pending) {
      r.with_lock([](Locked& v) { v.put("ann_pending:t", std::make_shared<AnnPendingWork>(AnnPendingWork{{9}})); });
    }
    // The table is passed as "T" while the history and the marker sit under "t": the stale and
    // pending cases pass only if the lookup folds the name.
    auto found = lookup_ann_cache(r, key, "T", entry(100, 5)->config, 10);
    // A miss is a successful result holding null; only a failure has no value.
    ASSERT_TRUE(found) << c.what;
    EXPECT_EQ(*found != nullptr, c.fresh) << c.what;
    // A stale entry is removed; a blocked table leaves it in place.
    const bool kept = r.with_lock([&](Locked& v) { return v.address(key) != nullptr; });
    EXPECT_EQ(kept, c.fresh || c.pending) << c.what;
  }
}

TEST(AnnCacheLookup, newer_entries_stay_and_other_configs_are_dropped) {
  ExtensionRegistry r;
  const std::string key = "ann:t:1:l2";
  ASSERT_TRUE(publish_ann_cache(r, key, "t", entry(100, 8)));
  // At generation 7 an entry made at 8 is too new, which gives a miss and no error.
  auto early = lookup_ann_cache(r, key, "t", entry(100, 8)->config, 7);
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, nullptr);
  auto other = entry(100, 8)->config;
  // Only the dimension differs, and generation 9 is late enough for the entry, so the config alone
  // causes this miss and the removal checked below.
  other.dimension = 3;
  auto mismatched = lookup_ann_cache(r, key, "t", other, 9);
  ASSERT_TRUE(mismatched);
  EXPECT_EQ(*mismatched, nullptr);
  EXPECT_EQ(r.with_lock([&](Locked& v) { return v.address(key); }), nullptr);
}

TEST(AnnCachePublish, another_type_under_the_key_fails_lookup_and_publication) {
  ExtensionRegistry r;
  // An int under the key must surface as an error in both calls, neither read as a miss nor
  // overwritten by the publication.
  r.with_lock([](Locked& v) { v.put("ann:t:1:l2", std::make_shared<int>(7)); });
  auto looked = lookup_ann_cache(r, "ann:t:1:l2", "t", SqlAnnConfig{}, 1);
  ASSERT_FALSE(looked);
  EXPECT_EQ(looked.error().message(), "invalid value: ANN cache type mismatch for ann:t:1:l2");
  auto published = publish_ann_cache(r, "ann:t:1:l2", "t", entry(3, 1));
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().message(), "invalid value: ANN cache type mismatch for ann:t:1:l2");
}

TEST(AnnCachePublish, racing_loads_keep_one_entry_and_newer_entries_win) {
  ExtensionRegistry r;
  const std::string key = "ann:t:1:l2";
  const SharedAnnEntry first = entry(10, 4);
  const SharedAnnEntry second = entry(10, 4);
  // Pointers are compared, not contents: `first` and `second` are built alike, and only identity
  // shows which one the cache kept.
  EXPECT_EQ(*publish_ann_cache(r, key, "t", first), first);
  EXPECT_EQ(*publish_ann_cache(r, key, "t", second), first);  // the equal, fresh entry is shared
  const SharedAnnEntry older = entry(10, 2);
  EXPECT_EQ(*publish_ann_cache(r, key, "t", older), older);  // returned, not published
  // Generation 2 did not displace generation 4, so the lookup still returns `first`; the
  // generation 6 entry published next does replace it.
  EXPECT_EQ(*lookup_ann_cache(r, key, "t", first->config, 9), first);
  const SharedAnnEntry newer = entry(10, 6);
  EXPECT_EQ(*publish_ann_cache(r, key, "t", newer), newer);
  EXPECT_EQ(*lookup_ann_cache(r, key, "t", first->config, 9), newer);
}

TEST(AnnTailBudget, stops_past_2048_rows_or_a_quarter_of_the_index) {
  struct Case {
    std::uint64_t visited, points;
    bool exceeded;
  };
  // The smaller limit decides: a quarter of 100000 is 25000, so 2048 rules there, while a quarter
  // of 4000 is 1000. With 3 points a single row is already past the quarter.
  const Case cases[] = {{2048, 100000, false}, {2049, 100000, true}, {1000, 4000, false}, {1001, 4000, true},
                        {1, 3, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(ann_tail_budget_exceeded(c.visited, c.points), c.exceeded) << c.visited << " of " << c.points;
  }
}

TEST(AnnExactDistance, metrics_over_the_common_prefix) {
  const std::vector<float> q = {1, 0, 0};
  // Only three components count: the root of 0 + 4 + 0 is 2, and the trailing 9 is ignored. Metric
  // 1 negates the inner product, giving -3, and metric 2 is one minus the cosine, giving 1 for
  // orthogonal vectors. A zero vector has no cosine, hence no value.
  EXPECT_EQ(*ann_exact_distance(q, std::vector<float>{1, 2, 0, 9}, 0), 2.0);
  EXPECT_EQ(*ann_exact_distance(q, std::vector<float>{3, 5, 0}, 1), -3.0);
  EXPECT_EQ(*ann_exact_distance(q, std::vector<float>{0, 4, 0}, 2), 1.0);
  EXPECT_FALSE(ann_exact_distance(q, std::vector<float>{0, 0, 0}, 2).has_value());
}

}  // namespace
}  // namespace orvanta::sql::select
