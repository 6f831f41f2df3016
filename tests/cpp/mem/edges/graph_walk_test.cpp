// Graph expansion: the walk's budgets and what it skips, and expansion
// through recall: order and merge with the ranked hits, the kind and payload
// filters, superseded atoms and stored-value checks.
#include "mem/edges/graph_walk.h"

#include <gtest/gtest.h>

#include "mem/atom_fixture.h"
#include "mem/atoms/live_atoms.h"
#include "mem/recall/recall_records.h"
#include "mem/remember_fixture.h"

namespace orvanta::mem::test {
namespace {

// Tests the graph walk at three levels. Walk calls expand_graph, which follows edges for a number
// of hops, and walk_edges, which does a single hop and charges its reads to a WalkLimits, on
// plaintext and encrypted regions. ExpandedHits checks the ordering step alone, and
// ExpansionRecall runs the whole path through recall_query. Edges are inserted straight into
// memory_edges, so they can point at atoms that are expired, in another region or never stored.
class Walk : public ::testing::TestWithParam<bool> {
 protected:
  Walk() : region_(engine_.memory(), "notes", GetParam()), connection_(connect(engine_.core())) {}

  WalkTable table() {
    return WalkTable{AtomTableRef{region_.table(), region_.id(), region_.encrypted()},
                     *engine_.core()};
  }
  // Takes raw SQL tuples and has no ON CONFLICT clause, so the (src, dst, kind) triples of a test
  // must be distinct.
  void edges(std::string_view values) {
    run(engine_.core(),
        fmt::format("INSERT INTO memory_edges (src_id, dst_id, kind) VALUES {}", values));
  }
  // An empty kinds list follows edges of every kind. The result maps each reached id to its hop
  // count and leaves the seeds out.
  Result<ExpansionMap, MemoryError> expand(std::vector<std::int64_t> seeds, std::uint64_t depth,
                                           std::uint64_t max_nodes = 10000,
                                           std::vector<EdgeKind> kinds = {}) {
    GraphExpand expand{std::move(kinds), depth, max_nodes};
    return expand_graph(connection_, table(), seeds, expand, nullptr);
  }

  EngineOnFile engine_;
  PlantedRegion region_;
  sql::session::Connection connection_;
};

TEST_P(Walk, BudgetsFailTheWholeExpansion) {
  region_.plant_range(1, 5);
  edges("(1, 2, 'causes'), (1, 3, 'causes'), (1, 4, 'refines')");
  // The node budget is checked before anything else: 100001 is refused even at depth 0, where
  // nothing would be read.
  EXPECT_EQ(outcome(expand({1}, 0, 100001)), "graph expansion exceeds the work limit of 100000");
  // Depth 0 reads nothing, not even a table that does not exist.
  const AtomTableRef missing{"no_such_table", region_.id(), region_.encrypted()};
  auto none = expand_graph(connection_, WalkTable{missing, *engine_.core()},
                           std::vector<std::int64_t>{1}, GraphExpand{{}, 0, 10}, nullptr);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  // Atom 1 leads to 2, 3 and 4. The third destination passes the budget of 2, and the call returns
  // an error rather than the two atoms already found.
  EXPECT_EQ(outcome(expand({1}, 1, 2)), "graph expansion exceeds the work limit of 2");
  // Restricting to causes drops atom 4, and the remaining two fit the budget exactly.
  EXPECT_EQ(outcome(expand({1}, 1, 2, {EdgeKind::Causes})), "ok");
  auto three = expand({1}, 1, 3);
  ASSERT_TRUE(three) << three.error().message();
  EXPECT_EQ(*three, (ExpansionMap{{2, 1}, {3, 1}, {4, 1}}));
}

TEST_P(Walk, EveryEdgeRowCountsButOnlyLiveDestinationsAreAccepted) {
  region_.plant_range(1, 4);
  // Expired long ago, so it serves both as a destination that is refused and as a source that is
  // not read.
  region_.plant(planted(5, 1'000));
  PlantedRegion other(engine_.memory(), "other", GetParam());
  other.plant(planted(9));
  // Source 1 has three rows and source 2 has four. Of their destinations, 5 is expired, 9 belongs
  // to the other region, 77 was never stored and 4 hangs on a kind that is not asked for.
  edges(
      "(1, 3, 'causes'), (2, 3, 'causes'), (2, 3, 'refines'), (1, 5, 'causes'), "
      "(1, 9, 'causes'), (2, 77, 'causes'), (2, 4, 'depends_on'), (5, 4, 'causes')");
  WalkLimits limits;
  const std::vector<std::int64_t> frontier = {1, 2, 5};
  const EdgeKind kinds[] = {EdgeKind::Causes, EdgeKind::Refines};
  auto found = walk_edges(connection_, table(), frontier, {}, kinds, limits, nullptr);
  ASSERT_TRUE(found) << found.error().message();
  // Atom 3 is reached by three rows but is returned, and counted as a node, once.
  EXPECT_EQ(*found, std::vector<std::int64_t>{3});
  // The expired source 5 reads no edges; the depends_on row is read, skipped.
  EXPECT_EQ(limits.edges_read, 7u);
  EXPECT_EQ(limits.nodes_accepted, 1u);
  if (GetParam()) {
    // A destination whose key dies is counted, then dropped.
    region_.erase_key(4);
    // Starts from zero, because walk_edges adds to whatever counters it is handed.
    WalkLimits after;
    const std::vector<std::int64_t> source = {2};
    // No kinds are given this time, so the depends_on row to atom 4 is followed and the erased key
    // is the reason 4 is missing.
    auto dropped = walk_edges(connection_, table(), source, {}, {}, after, nullptr);
    ASSERT_TRUE(dropped) << dropped.error().message();
    EXPECT_EQ(*dropped, std::vector<std::int64_t>{3});
  }
}

TEST_P(Walk, SeedsThatAreNotLiveWalkNowhere) {
  region_.plant(planted(1, 1'000));
  region_.plant(planted(2));
  edges("(1, 2, 'causes'), (2, 1, 'causes')");
  // Atom 1 is expired and 88 does not exist. The edge from 1 leads to live atom 2, so an empty
  // result shows that the seed itself is checked.
  auto reached = expand({1, 88}, 3);
  ASSERT_TRUE(reached) << reached.error().message();
  EXPECT_TRUE(reached->empty());
  auto cancel = std::make_shared<CancelToken>();
  cancel->trip();
  // Seed 2 is live, so the walk would have work to do if the token were ignored.
  const std::vector<std::int64_t> seeds = {2};
  EXPECT_EQ(outcome(expand_graph(connection_, table(), seeds, GraphExpand{{}, 3, 10}, cancel)),
            "the operation was cancelled");
  WalkLimits limits;
  EXPECT_EQ(outcome(walk_edges(connection_, table(), seeds, {}, {}, limits, cancel)),
            "the operation was cancelled");
}

TEST_P(Walk, ASourceWithTooManyEdgeRowsFailsEvenWhenAllAreSkipped) {
  region_.plant_range(1, 2);
  // a yields 0 to 9999 and b yields 0 to 10; the final condition keeps j * 10000 + i from 0 to
  // 100000, which makes 100001 rows with destinations 1000 to 101000.
  run(engine_.core(),
      "INSERT INTO memory_edges (src_id, dst_id, kind) WITH RECURSIVE a(i) AS (SELECT 0 UNION "
      "ALL SELECT i + 1 FROM a WHERE i < 9999), b(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM b "
      "WHERE j < 10) SELECT 1, 1000 + j * 10000 + i, 'refines' FROM a, b WHERE j * 10000 + i < "
      "100001");
  // Every row is refines while the walk wants causes, so no node is accepted and the edge limit
  // alone can fail the call.
  EXPECT_EQ(outcome(expand({1}, 1, 10, {EdgeKind::Causes})),
            "graph edge inspection exceeds the work limit of 100000");
  // Removes one row, leaving exactly 100000: the limit itself is still allowed.
  run(engine_.core(), "DELETE FROM memory_edges WHERE dst_id = 1000");
  EXPECT_EQ(outcome(expand({1}, 1, 10, {EdgeKind::Causes})), "ok");
}

INSTANTIATE_TEST_SUITE_P(BothRegionKinds, Walk, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

TEST(ExpandedHits, OrderByHopCountThenId) {
  std::vector<ExpandedHit> records;
  // Pairs are (hops, id), given out of order in both parts so that sorting by either one alone
  // would not produce the expected list.
  for (auto [hops, id] : {std::pair{2u, 3}, {1u, 9}, {1u, 4}, {2u, 1}}) {
    UnsealedAtom hit;
    hit.id = id;
    // Set on each input so that the "!" in the text below would show a score that survived;
    // expanded hits must come out without one.
    hit.relevance = 1.0f;
    records.emplace_back(hops, std::move(hit));
  }
  auto hits = order_expanded_hits(std::move(records), nullptr);
  ASSERT_TRUE(hits);
  std::vector<std::string> seen;
  for (const UnsealedAtom& hit : *hits)
    seen.push_back(fmt::format("{}@{}{}", hit.id, *hit.graph_depth, hit.relevance ? "!" : ""));
  EXPECT_EQ(seen, (std::vector<std::string>{"4@1", "9@1", "1@2", "3@2"}));
  auto cancel = std::make_shared<CancelToken>();
  cancel->trip();
  // Even an empty list reports the cancellation.
  EXPECT_EQ(outcome(order_expanded_hits({}, cancel)), "the operation was cancelled");
}

// Recall with expansion on a plaintext region: s, e1, e2, e3 remembered in
// that order (ids ascending), s alone ranked (k 1, the query its vector).
class ExpansionRecall : public ::testing::Test {
 protected:
  ExpansionRecall() : core_(memory_db()), memory_(open_memory(core_)) {
    auto created = memory_->create_region("r", mock(2));
    EXPECT_TRUE(created) << created.error().message();
    // The query vector equals that of s, so with k = 1 s is the only ranked hit and the others can
    // arrive only through edges. e2 alone differs in kind and tag, which the filter tests rely on.
    const std::tuple<const char*, const char*, std::vector<float>> atoms[] = {
        {"fact", R"({"tag": "a"})", {1, 0}},
        {"fact", R"({"tag": "a"})", {0, 1}},
        {"note", R"({"tag": "b"})", {-1, 0}},
        {"fact", R"({"tag": "a"})", {0, -1}}};
    for (const auto& [kind, payload, vector] : atoms) {
      AtomInput input = atom(std::string(kind) + " atom", payload, vector);
      input.kind = kind;
      auto id = memory_->remember("r", input);
      EXPECT_TRUE(id) << id.error().message();
      // A failed remember still takes a slot, which keeps the positions s, e1, e2, e3 aligned with
      // ids_.
      ids_.push_back(id ? *id : 0);
    }
    const auto [s, e1, e2, e3] = std::tuple{ids_[0], ids_[1], ids_[2], ids_[3]};
    // e2 is reachable in one hop by refines and in two by causes, e3 only through e2, and the edge
    // from e1 back to s forms a cycle that must not return s a second time.
    run(core_, fmt::format("INSERT INTO memory_edges (src_id, dst_id, kind) VALUES ({0}, {1}, "
                           "'causes'), ({1}, {2}, 'causes'), ({0}, {2}, 'refines'), ({1}, {0}, "
                           "'causes'), ({2}, {3}, 'depends_on')",
                           s, e1, e2, e3));
  }

  RecallQuery query(std::uint64_t depth, std::vector<EdgeKind> kinds = {}) {
    RecallQuery q;
    q.embedding = std::vector<float>{1, 0};
    q.k = 1;
    q.weights = FusionWeights{1, 0, 0, 0};
    q.graph_expand = GraphExpand{std::move(kinds), depth, 10000};
    return q;
  }
  std::string table() const { return memory_->find_attachment("r")->atom_table; }
  void expire(std::int64_t id) {
    auto connection = connect(core_);
    const sql::Value params[] = {sql::Value::timestamp(1'000), sql::Value::integer(id)};
    auto done = connection.execute_params(
        fmt::format("UPDATE {} SET expires_at = $1 WHERE id = $2", table()), params);
    ASSERT_TRUE(done) << done.error().message();
  }
  // "name@depth" per hit, names s, e1, e2, e3; a ranked hit has no depth.
  std::string recalled(RecallQuery q) {
    // Asks for "R" although the region was created as "r", so the lookup must ignore case.
    auto hits = memory_->recall_query("R", std::move(q), true, true, nullptr, nullptr);
    if (!hits) return hits.error().message();
    std::string out;
    for (const UnsealedAtom& hit : *hits) {
      // An id that is not in ids_ gives position 4 and prints as "e4", which no expected text
      // contains.
      const auto at = std::find(ids_.begin(), ids_.end(), hit.id) - ids_.begin();
      out += at == 0 ? std::string("s") : fmt::format("e{}", at);
      if (hit.graph_depth) {
        out += fmt::format("@{}", *hit.graph_depth);
        EXPECT_FALSE(hit.relevance || hit.distance) << "expanded hits carry no score";
      } else {
        EXPECT_TRUE(hit.relevance && hit.distance);
      }
      out += " ";
    }
    return out;
  }

  std::shared_ptr<DatabaseCore> core_;
  std::unique_ptr<Memory> memory_;
  std::vector<std::int64_t> ids_;
};

TEST_F(ExpansionRecall, ExpandedHitsFollowTheRankedOnesByHopCountThenId) {
  EXPECT_EQ(recalled(query(2)), "s e1@1 e2@1 e3@2 ");
  // Without the refines shortcut e2 moves to hop 2, and e3 disappears because its only incoming
  // edge is depends_on.
  EXPECT_EQ(recalled(query(2, {EdgeKind::Causes})), "s e1@1 e2@2 ");
  EXPECT_EQ(recalled(query(1)), "s e1@1 e2@1 ");
  EXPECT_EQ(recalled(query(0)), "s ");
  // A superseded atom reached by the walk is still returned.
  run(core_, fmt::format("INSERT INTO memory_edges (src_id, dst_id, kind) VALUES ({}, {}, "
                         "'supersedes')",
                         ids_[3], ids_[2]));
  EXPECT_EQ(recalled(query(2)), "s e1@1 e2@1 e3@2 ");
}

TEST_F(ExpansionRecall, TheRequestsKindsAndPayloadFilterApplyToExpandedAtoms) {
  RecallQuery by_kind = query(2);
  by_kind.kinds = {"fact"};
  // The filter applies to what is returned, not to the path: e2 is a note and is left out, yet e3
  // is still found through it.
  EXPECT_EQ(recalled(std::move(by_kind)), "s e1@1 e3@2 ");
  RecallQuery by_payload = query(2);
  by_payload.payload_filter = parse_json(R"({"tag": "a"})");
  EXPECT_EQ(recalled(std::move(by_payload)), "s e1@1 e3@2 ");
}

TEST_F(ExpansionRecall, StoredValuesAreCheckedAndNothingIsAddedToAnEmptyRecall) {
  expire(ids_[1]);
  // Losing e1 does not move e2, which s also reaches directly.
  EXPECT_EQ(recalled(query(2)), "s e2@1 e3@2 ");
  // e3 is only an expanded hit, yet its bad stored value fails the whole recall instead of
  // dropping that one atom.
  run(core_, fmt::format("UPDATE {} SET immutable = 2 WHERE id = {}", table(), ids_[3]));
  EXPECT_EQ(recalled(query(2)), "stored boolean must be INTEGER 0 or 1, got Integer(2)");
  RecallQuery nothing = query(2);
  nothing.kinds = {"absent kind"};
  // With no ranked hit there is nothing to expand from; e3 still holds the bad value, and the
  // answer is empty rather than an error.
  EXPECT_EQ(recalled(std::move(nothing)), "");
}

}  // namespace
}  // namespace orvanta::mem::test
