// Memory::link: self-links and cycles of the acyclic kinds refused, paths
// through dead atoms ignored, the upsert of one edge per (src, dst, kind),
// the similarity ledger, the weight check, cancellation and two linkers
// racing to close one cycle.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/database_core.h"
#include "mem/atom_fixture.h"
#include "mem/edges/edges.h"
#include "mem/remember_fixture.h"

namespace orvanta::mem::test {
namespace {

// Fixture run once per parameter value: true plants an encrypted region, false a plaintext one.
// Each test starts with live atoms 1 to 6 and no edges. Tests write through link() and then check
// the raw table through edges(), so what was stored is judged apart from what the library's own
// reads would show.
class Links : public ::testing::TestWithParam<bool> {
 protected:
  Links() : region_(engine_.memory(), "notes", GetParam()) { region_.plant_range(1, 6); }

  Memory& memory() { return engine_.memory(); }
  const std::shared_ptr<DatabaseCore>& core() { return engine_.core(); }
  // Folds a call into one string, "ok" or the error message, so that success and refusal are
  // compared alike. The region was planted as "notes" and is addressed as "Notes", so these tests
  // also rely on names matching without regard to case. Without evidence the optional stays empty
  // and the column is stored as NULL.
  std::string link(std::int64_t src, std::int64_t dst, EdgeKind kind, float weight = 1.0f,
                   std::optional<std::string_view> evidence = std::nullopt) {
    std::optional<sql::JsonValue> json;
    if (evidence) json = parse_json(*evidence);
    return outcome(memory().link("Notes", src, dst, weight, kind, std::move(json)));
  }
  // The sort covers the whole (src, dst, kind) key, so row order is fixed and front() can be
  // relied on.
  std::vector<std::string> edges() {
    return rows_of(core(),
                   "SELECT src_id, dst_id, kind, weight, CAST(evidence_ref AS TEXT) FROM "
                   "memory_edges ORDER BY src_id, dst_id, kind");
  }

  // Must stay declared before region_: members are built in this order, and region_ is built from
  // engine_.memory().
  EngineOnFile engine_;
  PlantedRegion region_;
};

TEST_P(Links, SelfLinksAndCyclesOfTheirOwnKindAreRefused) {
  ASSERT_EQ(link(2, 1, EdgeKind::DependsOn), "ok");
  ASSERT_EQ(link(3, 2, EdgeKind::Supersedes), "ok");
  // The supersedes edge 3->2 already leads back from 3 to 2, so 2->3 would close the loop.
  ASSERT_EQ(link(2, 3, EdgeKind::Supersedes), "link 2->3 would create a cycle");
  struct Case {
    std::int64_t src, dst;
    EdgeKind kind;
    const char* expected;
  };
  // The rows depend on their order, since each accepted link stays for the later ones. For example
  // 4->2 is refused only because 2->3 and 3->4 were accepted just before. The last two rows link 4
  // and 1 both ways as causes: that kind may form loops between atoms, yet 1->1 is refused even
  // for it.
  const Case cases[] = {
      {1, 1, EdgeKind::Causes, "link 1->1 would create a cycle"},
      {1, 1, EdgeKind::DependsOn, "link 1->1 would create a cycle"},
      {1, 2, EdgeKind::DependsOn, "link 1->2 would create a cycle"},
      {1, 2, EdgeKind::Causes, "ok"},
      {1, 3, EdgeKind::DependsOn, "ok"},
      // 3 supersedes 2: a path back of another kind.
      {2, 3, EdgeKind::DependsOn, "ok"},
      // Now 2 -> 3 and 2 -> 1 depends_on: 3 -> 2 closes one, 3 -> 1 does not.
      {3, 2, EdgeKind::DependsOn, "link 3->2 would create a cycle"},
      {3, 4, EdgeKind::DependsOn, "ok"},
      {4, 2, EdgeKind::DependsOn, "link 4->2 would create a cycle"},
      {4, 1, EdgeKind::Causes, "ok"},
      {1, 4, EdgeKind::Causes, "ok"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(link(c.src, c.dst, c.kind), c.expected)
        << c.src << "->" << c.dst << " " << edge_kind_name(c.kind);
  // Two edges from the setup and six "ok" rows; refused links leave nothing behind.
  EXPECT_EQ(edges().size(), 8u);
}

// Atom 9 is planted already expired. The edges through it are inserted by SQL because link()
// refuses an endpoint that is not live.
TEST_P(Links, APathBackThroughADeadAtomIsNoCycle) {
  region_.plant(planted(9, 1'000));
  run(core(),
      "INSERT INTO memory_edges (src_id, dst_id, kind) VALUES (2, 9, 'depends_on'), (9, 1, "
      "'depends_on')");
  // The only path back is 2->9->1, and its middle atom is dead.
  ASSERT_EQ(link(1, 2, EdgeKind::DependsOn), "ok");
  // Takes out the edge just made, so the next link is again a new one.
  run(core(), "DELETE FROM memory_edges WHERE src_id = 1");
  run(core(),
      "INSERT INTO memory_edges (src_id, dst_id, kind) VALUES (2, 5, 'depends_on'), (5, 1, "
      "'depends_on')");
  // Atom 5 is live, so 2->5->1 counts where 2->9->1 did not.
  EXPECT_EQ(link(1, 2, EdgeKind::DependsOn), "link 1->2 would create a cycle");
  // Only atoms of an encrypted region can die by losing their key, so the plaintext run ends here.
  if (!GetParam()) return;
  region_.erase_key(5);
  EXPECT_EQ(link(1, 2, EdgeKind::DependsOn), "ok");
}

TEST_P(Links, OneEdgePerTripleTakesTheLastWeightAndEvidence) {
  ASSERT_EQ(link(1, 2, EdgeKind::Causes, 0.5f, R"({"doc": "a"})"), "ok");
  // Another kind between the same atoms is a row of its own. Weights may be negative; they only
  // have to be finite.
  ASSERT_EQ(link(1, 2, EdgeKind::Refines, -2.5f), "ok");
  EXPECT_EQ(edges(),
            (std::vector<std::string>{
                R"(Integer(1)|Integer(2)|Text("causes")|Real(0.5)|Text("{\"doc\":\"a\"}"))",
                R"(Integer(1)|Integer(2)|Text("refines")|Real(-2.5)|Null)"}));
  // The second write replaces the whole payload: leaving out the evidence clears the old one to
  // NULL instead of keeping it.
  ASSERT_EQ(link(1, 2, EdgeKind::Causes, 0.0f), "ok");
  EXPECT_EQ(edges().front(), R"(Integer(1)|Integer(2)|Text("causes")|Real(0.0)|Null)");
}

// Each call breaks more than one rule where it can, so the message shows which check runs first:
// weight, then region, then source, then destination, then self-link.
TEST_P(Links, ChecksComeInTheirOrder) {
  region_.plant(planted(7, 1'000));
  // The region does not exist either, yet the weight is what gets reported.
  for (float weight : {std::nanf(""), std::numeric_limits<float>::infinity()})
    EXPECT_EQ(outcome(memory().link("no such region", 1, 2, weight, EdgeKind::Causes, {})),
              "edge weight must be finite");
  // Atom 7 is expired and 8 was never planted; the source is named first.
  EXPECT_EQ(link(7, 8, EdgeKind::Causes), "atom 7 is not live in region 'notes'");
  EXPECT_EQ(link(1, 8, EdgeKind::Causes), "atom 8 is not live in region 'notes'");
  // A dead atom linked to itself is reported as not live, not as a cycle.
  EXPECT_EQ(link(7, 7, EdgeKind::Causes), "atom 7 is not live in region 'notes'");
  PlantedRegion other(memory(), "other", GetParam());
  other.plant(planted(20));
  // Atom 20 is live, but in another region, which counts as not live here.
  EXPECT_EQ(link(1, 20, EdgeKind::Causes), "atom 20 is not live in region 'notes'");
  EXPECT_TRUE(edges().empty());
}

TEST_P(Links, ASimilarToLinkTakesThePairOutOfTheSimilarityLedger) {
  run(core(),
      "INSERT INTO memory_edges (src_id, dst_id, kind) VALUES (1, 2, 'similar_to'), (1, 3, "
      "'similar_to')");
  run(core(), "INSERT INTO memory_similarity_edges (src_id, dst_id) VALUES (1, 2), (1, 3)");
  // The edge 1->2 already exists, so this is an update; it still removes the pair from the ledger
  // and leaves (1, 3) alone.
  ASSERT_EQ(link(1, 2, EdgeKind::SimilarTo, 0.25f), "ok");
  EXPECT_EQ(rows_of(core(), "SELECT src_id, dst_id FROM memory_similarity_edges"),
            std::vector<std::string>{"Integer(1)|Integer(3)"});
  // A link of another kind on a listed pair does not touch the ledger.
  ASSERT_EQ(link(1, 3, EdgeKind::Causes), "ok");
  EXPECT_EQ(rows_of(core(), "SELECT src_id, dst_id FROM memory_similarity_edges").size(), 1u);
}

TEST_P(Links, ACancelWhileWaitingForTheWriteLockLeavesNoEdge) {
  auto token = std::make_shared<CancelToken>();
  core()->set_cancel_token(token);
  // Held by the test so that the linker has to wait. The token is tripped before the unlock, so by
  // the time the linker gets the lock the cancellation is already in place.
  core()->memory_write_lock().lock();
  std::string linked;
  std::thread linker([&] { linked = link(1, 2, EdgeKind::Causes); });
  // Gives the linker time to reach the lock; tripping at once would test a cancel before the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  token->trip();
  core()->memory_write_lock().unlock();
  // linked is written by the other thread and may be read only after the join.
  linker.join();
  core()->set_cancel_token(nullptr);
  EXPECT_EQ(linked, "the operation was cancelled");
  EXPECT_TRUE(edges().empty());
}

TEST_P(Links, TwoLinkersClosingOneCycleCannotBothSucceed) {
  // Which thread wins is chance, so the race is repeated.
  for (int round = 0; round < 5; ++round) {
    // An edge left from the last round would decide this one before the race began.
    run(core(), "DELETE FROM memory_edges");
    std::string forward;
    std::string backward;
    std::thread a([&] { forward = link(3, 4, EdgeKind::DependsOn); });
    std::thread b([&] { backward = link(4, 3, EdgeKind::DependsOn); });
    a.join();
    b.join();
    const std::vector<std::string> outcomes = {forward, backward};
    // If the cycle check and the insert were not one step under a lock, both threads could find no
    // path back and both succeed.
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 1)
        << forward << " / " << backward;
    EXPECT_TRUE(forward == "link 3->4 would create a cycle" ||
                backward == "link 4->3 would create a cycle");
    EXPECT_EQ(edges().size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(BothRegionKinds, Links, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

// The recursive query makes 11 * 10000 combinations and keeps the 100001 below the bound, one more
// than the limit. All leave atom 2, where the search for a path back to 1 begins. They are causes
// edges while the link is depends_on, so edges of other kinds count as work too.
TEST(LinkBudgets, ACycleCheckReadingMoreThanTheEdgeBudgetFails) {
  EngineOnFile engine;
  PlantedRegion region(engine.memory(), "notes", false);
  region.plant_range(1, 2);
  run(engine.core(),
      "INSERT INTO memory_edges (src_id, dst_id, kind) WITH RECURSIVE a(i) AS (SELECT 0 UNION "
      "ALL SELECT i + 1 FROM a WHERE i < 9999), b(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM b "
      "WHERE j < 10) SELECT 2, 1000 + j * 10000 + i, 'causes' FROM a, b WHERE j * 10000 + i < "
      "100001");
  EXPECT_EQ(outcome(engine.memory().link("notes", 1, 2, 1.0f, EdgeKind::DependsOn, {})),
            "graph edge inspection exceeds the work limit of 100000");
  // Causes may form loops, so no search runs and the same edges cost nothing.
  EXPECT_EQ(outcome(engine.memory().link("notes", 1, 2, 1.0f, EdgeKind::Causes, {})), "ok");
}

}  // namespace
}  // namespace orvanta::mem::test
