// The recall entry and the profile: accesses recorded for the hits, the edge
// subgraph among the hits with its limit, and the result budget.
#include "mem/recall/recall_entry.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "mem/atom_fixture.h"
#include "mem/recall/access_stamps.h"
#include "mem/recall/read_limits.h"
#include "mem/recall/recall_records.h"
#include "mem/remember_fixture.h"

namespace orvanta::mem::test {
namespace {

// Four "fact" atoms and one "event" atom in a plaintext region, with edges
// among the facts and from a fact to the event.
class RecallEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    region_id_ = *memory().create_region("notes", mock(16));
    for (const char* text : {"red apples", "green apples", "apple pie", "apple trees"})
      facts_.push_back(remember(atom(text)));
    AtomInput event = atom("apple harvest");
    event.kind = "event";
    event_ = remember(event);
  }

  Memory& memory() { return engine_.memory(); }
  const std::shared_ptr<DatabaseCore>& core() { return engine_.core(); }

  std::int64_t remember(const AtomInput& input) {
    auto id = memory().remember("notes", input);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  }
  void edge(std::int64_t src, std::int64_t dst, std::string_view kind,
            std::string_view evidence = "NULL") {
    run(core(), fmt::format("INSERT INTO memory_edges (src_id, dst_id, kind, evidence_ref) "
                            "VALUES ({}, {}, '{}', {})",
                            src, dst, kind, evidence));
  }
  // A query for every fact.
  static RecallQuery facts_query() {
    RecallQuery query;
    query.text = "apple";
    query.k = 10;
    query.kinds = {"fact"};
    return query;
  }
  // The access count of each atom of the region, 0 when unstamped.
  std::vector<std::uint32_t> access_counts(const std::vector<std::int64_t>& ids) {
    return memory().pending_accesses().with_table([&](PendingAccesses::Table& table) {
      std::vector<std::uint32_t> counts;
      auto region = table.find(region_id_);
      for (std::int64_t id : ids) {
        if (region == table.end() || !region->second.contains(id)) {
          counts.push_back(0);
          continue;
        }
        counts.push_back(region->second.at(id).count);
      }
      return counts;
    });
  }
  static std::vector<std::string> edges_of(const RecallProfile& profile) {
    std::vector<std::string> out;
    for (const Edge& e : profile.edges)
      out.push_back(fmt::format("{}>{} {}", e.src, e.dst, edge_kind_name(e.kind)));
    return out;
  }

  EngineOnFile engine_;
  std::int64_t region_id_ = 0;
  std::vector<std::int64_t> facts_;
  std::int64_t event_ = 0;
};

TEST_F(RecallEntry, RecallRecordsAnAccessForEveryHitAndFetchingRecordsNone) {
  ASSERT_EQ(outcome(memory().fetch_one("notes", facts_[0])), "ok");
  EXPECT_EQ(access_counts(facts_), (std::vector<std::uint32_t>{0, 0, 0, 0}));
  auto hits = memory().recall("Notes", facts_query());
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 4u);
  RecallQuery one = facts_query();
  one.k = 1;
  auto best = memory().recall("notes", one);
  ASSERT_TRUE(best && best->size() == 1) << outcome(best);
  std::vector<std::uint32_t> expected(4, 1);
  for (std::size_t i = 0; i < facts_.size(); ++i)
    if (facts_[i] == best->front().id) expected[i] = 2;
  EXPECT_EQ(access_counts(facts_), expected);
  EXPECT_EQ(access_counts({event_}), std::vector<std::uint32_t>{0});
}

TEST_F(RecallEntry, TheResultBudgetAndTheTokenBindTheRecall) {
  auto budget = std::make_shared<ReadBudget>();
  budget->max_value = 1000;
  budget->remaining = 10;
  {
    BudgetScope scope(BudgetStack::Results, budget);
    const std::string refused = outcome(memory().recall("notes", facts_query()));
    EXPECT_TRUE(refused.starts_with("memory read limit exceeded: item is ")) << refused;
  }
  auto token = std::make_shared<CancelToken>();
  token->trip();
  core()->set_cancel_token(token);
  EXPECT_EQ(outcome(memory().recall("notes", facts_query())), "the operation was cancelled");
  EXPECT_EQ(outcome(memory().profile("notes", facts_query(), 10)), "the operation was cancelled");
  core()->set_cancel_token(nullptr);
  // Only the recall refused by the budget reached the hits: they were
  // recorded before the charge.
  EXPECT_EQ(access_counts(facts_), (std::vector<std::uint32_t>{1, 1, 1, 1}));
}

TEST_F(RecallEntry, ProfileReturnsOnlyTheEdgesBetweenHitsUpToTheLimit) {
  const auto& f = facts_;
  edge(f[0], f[1], "causes");
  edge(f[0], f[1], "refines");
  edge(f[2], f[3], "derived_from");
  edge(f[0], event_, "causes");  // the event is no hit
  edge(event_, f[1], "causes");

  struct Case {
    std::uint64_t limit;
    std::size_t edges;
    bool truncated;
  };
  for (const Case& c : std::vector<Case>{{0, 0, true}, {2, 2, true}, {3, 3, false}, {500, 3, false}}) {
    auto profile = memory().profile("notes", facts_query(), c.limit);
    ASSERT_TRUE(profile) << profile.error().message();
    EXPECT_EQ(profile->atoms.size(), 4u);
    EXPECT_EQ(profile->edges.size(), c.edges) << c.limit;
    EXPECT_EQ(profile->edges_truncated, c.truncated) << c.limit;
  }
  auto all = memory().profile("notes", facts_query(), 500);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(edges_of(*all),
            (std::vector<std::string>{fmt::format("{}>{} causes", f[0], f[1]),
                                      fmt::format("{}>{} refines", f[0], f[1]),
                                      fmt::format("{}>{} derived_from", f[2], f[3])}));

  // Hits with no edge between them: nothing is cut at limit 0.
  RecallQuery events = facts_query();
  events.kinds = {"event"};
  auto lone = memory().profile("notes", events, 0);
  ASSERT_TRUE(lone) << lone.error().message();
  EXPECT_EQ(lone->atoms.size(), 1u);
  EXPECT_FALSE(lone->edges_truncated);
  RecallQuery nothing = facts_query();
  nothing.kinds = {"no such kind"};
  auto empty = memory().profile("notes", nothing, 0);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->atoms.empty());
  EXPECT_FALSE(empty->edges_truncated);
}

// The limit is checked after the recall: the region errors come first, and
// a refused limit still leaves the recall's accesses.
TEST_F(RecallEntry, TheLargestEdgeLimitIsRefusedAfterTheRecall) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(outcome(memory().profile("nowhere", facts_query(), kMax)),
            "region 'nowhere' not found (call create_region first)");
  EXPECT_EQ(outcome(memory().profile("notes", facts_query(), kMax)),
            "profile edge limit out of range");
  EXPECT_EQ(access_counts(facts_), (std::vector<std::uint32_t>{1, 1, 1, 1}));
}

// The hits are the profile; an edge whose evidence the result budget cannot
// hold beside them is cut, as the edge limit cuts edges, and so is every
// edge after it.
TEST_F(RecallEntry, AnEdgeWhoseEvidenceExceedsTheBudgetIsCutFromTheProfile) {
  edge(facts_[0], facts_[1], "causes", R"(CAST('{"doc":"a long evidence text"}' AS JSONB))");
  edge(facts_[1], facts_[2], "causes", "NULL");
  auto without_edges = memory().recall("notes", facts_query());
  ASSERT_TRUE(without_edges) << without_edges.error().message();
  std::uint64_t hits_cost = 0;
  for (const UnsealedAtom& hit : *without_edges)
    hits_cost += hit.kind.size() + hit.text.size() + json_text_len_capped(hit.payload, UINT64_MAX);
  auto budget = std::make_shared<ReadBudget>();
  budget->max_value = 1000;
  budget->remaining = hits_cost + 5;
  BudgetScope scope(BudgetStack::Results, budget);
  auto profile = memory().profile("notes", facts_query(), 10);
  ASSERT_TRUE(profile) << profile.error().message();
  EXPECT_EQ(profile->atoms.size(), without_edges->size());
  EXPECT_TRUE(profile->edges.empty());
  EXPECT_TRUE(profile->edges_truncated);
  EXPECT_EQ(budget->remaining.load(), 5u);
}

TEST(EncryptedRecallEntry, AnEmptyRegionAnswersNothing) {
  EngineOnFile engine;
  ASSERT_EQ(outcome(engine.memory().create_encrypted_region("vault", mock(16))), "ok");
  RecallQuery query;
  query.text = "anything";
  query.k = 3;
  auto hits = engine.memory().recall("vault", query);
  ASSERT_TRUE(hits) << hits.error().message();
  EXPECT_TRUE(hits->empty());
  EXPECT_EQ(outcome(engine.memory().profile("vault", query, 10)), "ok");
}

}  // namespace
}  // namespace orvanta::mem::test
