// The self-model version chain: write-once, supersede-only, one head.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "ai/belief_graph_fixture.h"
#include "ai/graph/belief_graph.h"
#include "mem/edges/edges.h"

namespace orvanta::ai::test {
namespace {

// Drives a belief graph's self-model calls (set, supersede, read, verify) and compares their
// answers with the atoms and edges in the store. graph_ and a handle from other_handle() work over
// the same stored atoms, so a head cached by one can fall behind what the other writes. plant and
// forget change atoms apart from the chain calls, which is how broken or shortened chains are set
// up. Failure texts are matched exactly, so rewording a message breaks these tests.
class SelfModelChain : public BeliefGraphTest {};

TEST_F(SelfModelChain, EmptyChainAndWriteOnce) {
  EXPECT_EQ(ok(graph_->current_self_model()), std::nullopt);
  EXPECT_EQ(ok(graph_->current_self_model()), std::nullopt);
  EXPECT_EQ(failure(graph_->supersede_self_model(SelfModel{"v2", std::nullopt})),
            "no self-model exists to supersede; call set_self_model first");

  // An empty answer is not cached: a version written elsewhere is found.
  const std::uint64_t first = ok(other_handle()->set_self_model(SelfModel{"v1", std::nullopt}));
  EXPECT_EQ(ok(graph_->current_self_model()), first);
  EXPECT_EQ(failure(graph_->set_self_model(SelfModel{"again", std::nullopt})),
            "a self-model already exists; it is write-once (use supersede_self_model)");

  // A missing goal is written as an explicit null, not left out, and goal_ref comes before
  // identity in the stored text.
  EXPECT_EQ(stored_payload(first), R"({"goal_ref":null,"identity":"v1"})");
  const auto atoms = atoms_of_kind("self_model");
  ASSERT_EQ(atoms.size(), 1u);
  EXPECT_TRUE(atoms[0].immutable);
  EXPECT_EQ(atoms[0].text, "v1");
  const SelfModel read = ok(self_model_from_payload(atoms[0].payload));
  EXPECT_EQ(read.identity, "v1");
  EXPECT_EQ(read.goal_ref, std::nullopt);
}

TEST_F(SelfModelChain, SupersedesFormOneLinearChain) {
  const std::uint64_t goal = ok(graph_->add_goal(Goal{"g", {}, {}, std::nullopt}));
  // Kept oldest first, so versions[i + 1] is the version that superseded versions[i].
  std::vector<std::uint64_t> versions = {ok(graph_->set_self_model(SelfModel{"v1", goal}))};
  for (const char* identity : {"v2", "v3", "v4"}) {
    versions.push_back(ok(graph_->supersede_self_model(SelfModel{identity, goal})));
    EXPECT_EQ(ok(graph_->current_self_model()), versions.back());
  }
  const auto edges = ok(graph_->edges_from(std::nullopt, std::nullopt, mem::EdgeKind::Supersedes));
  ASSERT_EQ(edges.size(), 3u);
  for (std::size_t i = 0; i < edges.size(); ++i) {
    // An edge points from the newer version to the older one. Four versions give three edges: v2
    // to v1, v3 to v2 and v4 to v3.
    EXPECT_EQ(edges[i].src, static_cast<std::int64_t>(versions[i + 1]));
    EXPECT_EQ(edges[i].dst, static_cast<std::int64_t>(versions[i]));
  }
  EXPECT_EQ(ok(graph_->verify_self_model_chain()), versions.back());
  EXPECT_EQ(ok(self_model_from_payload(atoms_of_kind("self_model").back().payload)).goal_ref, goal);

  // Forgetting the head gives the head back to its predecessor.
  forget(versions.back());
  // Index 2 is v3, which has no live successor once v4 is gone.
  EXPECT_EQ(ok(graph_->verify_self_model_chain()), versions[2]);
}

TEST_F(SelfModelChain, StaleHandleCannotBranch) {
  const std::uint64_t v1 = ok(graph_->set_self_model(SelfModel{"v1", std::nullopt}));
  auto stale = other_handle();
  // This read must come before the supersede below. Made after it, it would find v2, and there
  // would be no outdated head to branch from.
  EXPECT_EQ(ok(stale->current_self_model()), v1);  // cached
  const std::uint64_t v2 = ok(graph_->supersede_self_model(SelfModel{"v2", std::nullopt}));
  EXPECT_EQ(ok(stale->current_self_model()), v1);
  EXPECT_EQ(failure(stale->supersede_self_model(SelfModel{"branch", std::nullopt})),
            fmt::format("self-model {} is already superseded; cannot branch", v1));
  // The refused "branch" version leaves no atom behind.
  EXPECT_EQ(atoms_of_kind("self_model").size(), 2u);
  // Verification finds v2 although this handle still answers v1 from its cache.
  EXPECT_EQ(ok(stale->verify_self_model_chain()), v2);
}

TEST_F(SelfModelChain, CorruptAndOversizedChains) {
  ok(graph_->set_self_model(SelfModel{"v1", std::nullopt}));
  // The planted atom has no Supersedes edge to or from v1, so the store now holds two heads.
  plant("self_model", R"({"identity":"rogue","goal_ref":null})", true);
  const char* corrupt = "self-model version chain is not single-headed (corruption)";
  EXPECT_EQ(failure(graph_->verify_self_model_chain()), corrupt);
  // New handles are used because graph_ already caches v1 and would answer from that.
  EXPECT_EQ(failure(other_handle()->current_self_model()), corrupt);
  EXPECT_EQ(failure(other_handle()->supersede_self_model(SelfModel{"v2", std::nullopt})), corrupt);

  // A sound chain longer than the read limit is too large, not corrupt.
  std::vector<mem::AtomInput> inputs(kMaxSelfModelAtoms, atom_input_for_kind("self_model", "v"));
  for (mem::AtomInput& input : inputs) {
    input.payload = self_model_payload(SelfModel{"v", std::nullopt});
    input.immutable = true;
    input.embedding = std::vector<float>(8, 0.5f);
  }
  ASSERT_TRUE(memory_->remember_batch("agent", inputs));
  EXPECT_EQ(failure(graph_->verify_self_model_chain()),
            "belief graph exceeds 4096 self_model atoms");
}

TEST_F(SelfModelChain, FailedSupersedeLinkTakesTheNewVersionBack) {
  const std::uint64_t v1 = ok(graph_->set_self_model(SelfModel{"v1", std::nullopt}));
  forget(v1);  // behind this handle's cached head
  EXPECT_EQ(failure(graph_->supersede_self_model(SelfModel{"v2", std::nullopt})),
            fmt::format("atom {} is not live in region 'agent'", v1));
  // v1 was forgotten above, so an empty list shows that the atom written for v2 is gone too.
  EXPECT_TRUE(atoms_of_kind("self_model").empty());
  EXPECT_EQ(ok(graph_->current_self_model()), v1);  // the cache is left as it was
  // With the chain empty again, a first version may be written.
  const std::uint64_t fresh = ok(graph_->set_self_model(SelfModel{"fresh", std::nullopt}));
  EXPECT_EQ(ok(graph_->verify_self_model_chain()), fresh);
}

TEST_F(SelfModelChain, PayloadReadingRules) {
  // goal_ref is optional on reading: a negative number, a string or a missing key gives no goal,
  // not a failure. Only identity is required.
  const std::pair<const char*, std::optional<std::uint64_t>> goals[] = {
      {R"({"identity":"i","goal_ref":5})", 5},
      {R"({"identity":"i","goal_ref":-5})", std::nullopt},
      {R"({"identity":"i","goal_ref":"5"})", std::nullopt},
      {R"({"identity":"i"})", std::nullopt},
  };
  for (const auto& [payload, goal] : goals) {
    EXPECT_EQ(ok(self_model_from_payload(mem::test::parse_json(payload))).goal_ref, goal)
        << payload;
  }
  EXPECT_EQ(failure(self_model_from_payload(mem::test::parse_json(R"({"goal_ref":5})"))),
            "malformed self_model payload: missing string 'identity'");
}

}  // namespace
}  // namespace orvanta::ai::test
