// The frontier reads of the graph walk held against the general road (one
// query per source and per followed edge): the same atoms, hop counts,
// counters, errors and expansion hits on graphs with cycles, self-links,
// parallel edges of several kinds, expired, superseded and forgotten atoms,
// atoms of another region and dead keys.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "mem/atom_fixture.h"
#include "mem/atoms/live_atoms.h"
#include "mem/edges/graph_walk.h"
#include "mem/recall/recall_records.h"
#include "mem/remember_fixture.h"
#include "sql/json/json_text.h"

namespace orvanta::mem::test {
namespace {

std::string frontier_walk_payload(const sql::JsonValue& payload) {
  std::string text;
  EXPECT_TRUE(sql::write_json_text(payload, text));
  return text;
}

// Runs `body` on the general road, then restores the frontier reads.
template <class F>
auto on_general_road(F&& body) {
  set_frontier_reads_enabled(false);
  auto result = body();
  set_frontier_reads_enabled(true);
  return result;
}

class FrontierWalk : public ::testing::TestWithParam<bool> {
 protected:
  FrontierWalk()
      : region_(engine_.memory(), "graph", GetParam()), connection_(connect(engine_.core())) {
    // Atoms 1..60; 7, 19 and 33 expired; 41..45 forgotten (never stored, so
    // edges lead nowhere); 90 in another region.
    for (std::int64_t id = 1; id <= 60; ++id) {
      if (id >= 41 && id <= 45) continue;
      const bool expired = id == 7 || id == 19 || id == 33;
      region_.plant(planted(id, expired ? std::optional<std::int64_t>(1'000) : std::nullopt));
    }
    PlantedRegion other(engine_.memory(), "other", GetParam());
    other.plant(planted(90));
    // A pseudo-random graph of out-degree 3 with cycles, self-links and
    // parallel edges of different kinds.
    const char* kinds[] = {"causes", "refines", "supersedes", "depends_on"};
    std::string values;
    for (std::int64_t src = 1; src <= 60; ++src) {
      for (std::int64_t j = 0; j < 3; ++j) {
        const std::int64_t dst = (src * 37 + j * 11) % 62 + 1;
        for (std::int64_t k = 0; k <= (src + j) % 2; ++k)
          values += fmt::format("{}({}, {}, '{}')", values.empty() ? "" : ", ", src, dst,
                                kinds[(src + j + k) % 4]);
      }
    }
    values += ", (3, 3, 'causes'), (5, 90, 'causes'), (5, 43, 'causes'), (43, 6, 'causes'), "
              "(1, 2, 'similar_to'), (2, 1, 'similar_to')";
    run(engine_.core(),
        fmt::format("INSERT INTO memory_edges (src_id, dst_id, kind) VALUES {} ON CONFLICT "
                    "(src_id, dst_id, kind) DO NOTHING",
                    values));
    if (GetParam()) {
      region_.erase_key(12);
      region_.erase_key(29);
    }
  }

  WalkTable table() {
    return WalkTable{AtomTableRef{region_.table(), region_.id(), region_.encrypted()},
                     *engine_.core()};
  }

  // "id@hops ..." ascending by id, or the error.
  std::string expanded(const std::vector<std::int64_t>& seeds, std::uint64_t depth,
                       std::uint64_t max_nodes, const std::vector<EdgeKind>& kinds) {
    auto reached =
        expand_graph(connection_, table(), seeds, GraphExpand{kinds, depth, max_nodes}, nullptr);
    if (!reached) return reached.error().message();
    std::map<std::int64_t, std::uint64_t> sorted(reached->begin(), reached->end());
    std::string out;
    for (const auto& [id, hops] : sorted) out += fmt::format("{}@{} ", id, hops);
    return out;
  }

  // The level's answer or error, then the counters it left.
  std::string level(const std::vector<std::int64_t>& frontier,
                    const std::unordered_set<std::int64_t>& visited, WalkLimits limits,
                    const std::vector<EdgeKind>& kinds) {
    auto found = walk_edges(connection_, table(), frontier, visited, kinds, limits, nullptr);
    return fmt::format("{} edges {} nodes {}",
                       found ? fmt::format("{}", fmt::join(*found, ",")) : found.error().message(),
                       limits.edges_read, limits.nodes_accepted);
  }

  EngineOnFile engine_;
  PlantedRegion region_;
  sql::session::Connection connection_;
};

TEST_P(FrontierWalk, ExpansionsMatchTheGeneralRoad) {
  struct Case {
    std::vector<std::int64_t> seeds;
    std::uint64_t depth;
    std::uint64_t max_nodes;
    std::vector<EdgeKind> kinds;
  };
  const Case cases[] = {
      {{1}, 1, 10000, {}},
      {{1, 2, 3}, 3, 10000, {}},
      {{5, 7, 43, 90}, 4, 10000, {}},
      {{1, 1, 2}, 6, 10000, {EdgeKind::Causes, EdgeKind::Refines}},
      {{10, 20, 30, 40, 50}, 8, 10000, {EdgeKind::Supersedes}},
      {{1, 2, 3, 4, 5, 6}, 5, 12, {}},  // the node budget fails mid-level
      {{11, 12, 29}, 2, 10000, {EdgeKind::DependsOn, EdgeKind::Causes}},
      {{19, 33}, 3, 10000, {}},  // expired seeds walk nowhere
      {{}, 3, 10000, {}},
      {{2}, 0, 10000, {}},
  };
  for (const Case& c : cases) {
    const std::string batched = expanded(c.seeds, c.depth, c.max_nodes, c.kinds);
    const std::string general =
        on_general_road([&] { return expanded(c.seeds, c.depth, c.max_nodes, c.kinds); });
    EXPECT_EQ(batched, general) << fmt::format("seeds {} depth {} max {}",
                                               fmt::join(c.seeds, ","), c.depth, c.max_nodes);
  }
  EXPECT_NE(expanded({1, 2, 3}, 3, 10000, {}), "");
}

TEST_P(FrontierWalk, BudgetsFailWhereOneSourceAtATimeFails) {
  // Which budget fails first depends on the sources before the one that
  // passes the edge budget; the counters show how far each road got.
  struct Case {
    std::vector<std::int64_t> frontier;
    std::uint64_t edge_limit;
    std::uint64_t node_limit;
  };
  const Case cases[] = {
      {{1, 2, 3, 4, 5, 6, 8, 9}, 100000, 100000},
      {{1, 2, 3, 4, 5, 6, 8, 9}, 9, 100000},  // edges run out mid-frontier
      {{1, 2, 3, 4, 5, 6, 8, 9}, 9, 3},       // nodes run out before edges
      {{1, 2, 3, 4, 5, 6, 8, 9}, 4, 6},       // edges run out before nodes
      {{1, 2, 3, 4, 5, 6, 8, 9}, 0, 100000},
      {{7, 19, 41, 90}, 0, 0},  // no live source reads anything
      {{3, 14, 25, 36, 47, 58}, 100000, 5},
      // Sources out of key order, and one listed twice: the level's edges
      // are read in key order, the budget still fails in frontier order.
      {{58, 47, 36, 25, 14, 3}, 9, 100000},
      {{58, 47, 36, 25, 14, 3}, 9, 2},
      {{9, 3, 9, 1, 8}, 8, 100000},
      {{9, 3, 9, 1, 8}, 100000, 100000},
  };
  const std::unordered_set<std::int64_t> visited{2, 4, 6};
  for (const Case& c : cases) {
    WalkLimits limits;
    limits.edge_limit = c.edge_limit;
    limits.node_limit = c.node_limit;
    limits.edges_read = c.edge_limit > 2 ? 2 : 0;  // a budget earlier levels used
    const std::vector<EdgeKind> kinds = {EdgeKind::Causes, EdgeKind::Supersedes};
    const std::string batched = level(c.frontier, visited, limits, kinds);
    const std::string general =
        on_general_road([&] { return level(c.frontier, visited, limits, kinds); });
    EXPECT_EQ(batched, general) << fmt::format("edges {} nodes {}", c.edge_limit, c.node_limit);
  }
}

INSTANTIATE_TEST_SUITE_P(BothRegionKinds, FrontierWalk, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

// Recall with expansion reads its hits from the rows the walk kept; they are
// the hits the general road reads back afterwards, field by field.
TEST(FrontierWalkRecall, ExpandedHitsMatchTheGeneralRoad) {
  const std::shared_ptr<DatabaseCore> core = memory_db();
  const std::unique_ptr<Memory> memory = open_memory(core);
  ASSERT_TRUE(memory->create_region("r", mock(2)));
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 12; ++i) {
    AtomInput input = atom(fmt::format("atom {}", i), fmt::format(R"({{"n": {}}})", i % 3),
                           std::vector<float>{static_cast<float>(i % 4) - 1.5f,
                                              static_cast<float>(i % 3)});
    input.kind = i % 2 == 0 ? "fact" : "note";
    auto id = memory->remember("r", input);
    ASSERT_TRUE(id) << id.error().message();
    ids.push_back(*id);
  }
  std::string values;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    for (std::size_t j : {i * 5 % ids.size(), (i + 3) % ids.size(), (i * 7 + 1) % ids.size()})
      values += fmt::format("{}({}, {}, '{}')", values.empty() ? "" : ", ", ids[i], ids[j],
                            j % 2 == 0 ? "causes" : "supersedes");
  }
  run(core, fmt::format("INSERT INTO memory_edges (src_id, dst_id, kind) VALUES {}, ({}, 999, "
                        "'causes') ON CONFLICT (src_id, dst_id, kind) DO NOTHING",
                        values, ids[0]));
  const std::string table = memory->find_attachment("r")->atom_table;
  run(core, fmt::format("UPDATE {} SET expires_at = '1970-01-01 00:00:01' WHERE id = {}", table,
                        ids[4]));
  auto recalled = [&](std::uint64_t depth, std::vector<std::string> kinds,
                      bool include_superseded) {
    RecallQuery q;
    q.embedding = std::vector<float>{1, 0};
    q.k = 2;
    q.kinds = std::move(kinds);
    q.include_superseded = include_superseded;
    q.graph_expand = GraphExpand{{}, depth, 10000};
    auto hits = memory->recall_query("r", std::move(q), true, true, nullptr, nullptr);
    if (!hits) return hits.error().message();
    std::string out;
    for (const UnsealedAtom& hit : *hits)
      out += fmt::format("{}@{} {} {} {} {} {} {};", hit.id, hit.graph_depth.value_or(0),
                         hit.kind, hit.text, frontier_walk_payload(hit.payload), hit.importance,
                         hit.created_at, hit.expires_at.value_or(-1));
    return out;
  };
  for (std::uint64_t depth : {1u, 2u, 5u}) {
    for (bool superseded : {false, true}) {
      for (const std::vector<std::string>& kinds :
           {std::vector<std::string>{}, std::vector<std::string>{"note"}}) {
        const std::string batched = recalled(depth, kinds, superseded);
        EXPECT_EQ(batched, on_general_road([&] { return recalled(depth, kinds, superseded); }))
            << depth;
        if (kinds.empty()) {
          EXPECT_NE(batched.find('@'), std::string::npos) << batched;
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvanta::mem::test
