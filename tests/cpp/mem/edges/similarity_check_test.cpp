// The similarity web check of every open: policies and ledger rows whose
// atoms have gone are repaired in one transaction.
#include "mem/edges/similarity_check.h"

#include "core/fault_point.h"
#include "mem/atom_fixture.h"

namespace orvanta::mem::test {
namespace {

// Plants policies, ledger rows and similar_to edges by SQL, deletes atoms under them and checks
// which rows the similarity check removes. policy() and policy_edge() build the web, a plain
// DELETE on the atom table leaves it dangling, and tables() takes the snapshots that are compared.
// The ledger, memory_similarity_edges, records which edges a policy made; an edge without a ledger
// row is left alone even if its atom is gone. The check is called directly or, in the fault case,
// through Memory::open.
class SimilarityCheck : public ::testing::Test {
 protected:
  SimilarityCheck()
      : notes_(engine_.memory(), "notes", false), other_(engine_.memory(), "other", false) {
    notes_.plant_range(1, 9);
    PlantedAtom expired;
    expired.id = 10;
    // Long past, so atom 10 is expired while its row is still in the table. The check goes by the
    // row, so 10 counts as present.
    expired.expires_at = 1;
    notes_.plant(expired);
    other_.plant_range(20, 21);
  }

  // Inserts below the engine, so the region may be one that does not exist, such as 77.
  void policy(std::int64_t region_id, std::int64_t src) {
    run(engine_.core(), fmt::format("INSERT INTO memory_similarity_policies (region_id, src_id, "
                                    "neighbors, max_distance, kinds) VALUES ({}, {}, 4, 0.5, "
                                    "CAST('[]' AS JSONB))",
                                    region_id, src));
  }
  void policy_edge(std::int64_t src, std::int64_t dst, bool ledgered = true) {
    run(engine_.core(), fmt::format("INSERT INTO memory_edges (src_id, dst_id, kind) VALUES ({}, "
                                    "{}, 'similar_to')",
                                    src, dst));
    if (ledgered)
      run(engine_.core(), fmt::format("INSERT INTO memory_similarity_edges (src_id, dst_id) "
                                      "VALUES ({}, {})",
                                      src, dst));
  }
  // One string each for policies, ledger and edges, in that order. Every row is followed by a
  // space, and an empty table gives an empty string.
  std::vector<std::string> tables() {
    std::vector<std::string> out;
    for (const char* sql :
         {"SELECT src_id FROM memory_similarity_policies ORDER BY src_id",
          "SELECT src_id, dst_id FROM memory_similarity_edges ORDER BY src_id, dst_id",
          "SELECT src_id, dst_id FROM memory_edges WHERE kind = 'similar_to' ORDER BY src_id, "
          "dst_id"}) {
      std::string joined;
      for (const std::string& row : rows_of(engine_.core(), sql)) joined += row + " ";
      out.push_back(joined);
    }
    return out;
  }
  // The damage of the main case: dead sources, stale destinations, and rows
  // the check must leave alone.
  void plant_damage() {
    policy(notes_.id(), 1);  // live source: 3 is deleted, 20 is another region's
    policy_edge(1, 2);
    policy_edge(1, 3);
    policy_edge(1, 20);
    policy(notes_.id(), 4);  // deleted source
    // The destination is alive, so this edge goes because of its source.
    policy_edge(4, 2);
    policy(notes_.id(), 10);  // expired source: stays
    policy_edge(10, 2);
    policy(77, 5);  // region row gone
    // Both atoms are alive; the policy's missing region is what takes this edge and its ledger row
    // away.
    policy_edge(5, 6);
    policy_edge(6, 3, false);  // an unledgered edge to a deleted atom
    policy_edge(7, 2);         // a ledger row without a policy; its edge stays
    // Deleting by SQL removes just the atom rows, so the web rows that name 3 and 4 stay behind.
    run(engine_.core(), fmt::format("DELETE FROM {} WHERE id IN (3, 4)", notes_.table()));
  }

  // Declared before the regions, which are built on its memory and destroyed before it.
  EngineOnFile engine_;
  PlantedRegion notes_;
  PlantedRegion other_;
};

TEST_F(SimilarityCheck, RemovesWhatLostItsAtomsAndNothingElse) {
  plant_damage();
  ASSERT_EQ(outcome(check_similarity_web(engine_.core())), "ok");
  // 7->2 leaves the ledger for want of a policy, but its edge stays, as does the unledgered 6->3.
  // The edges 1->3, 1->20, 4->2 and 5->6 go from both tables.
  EXPECT_EQ(tables(), (std::vector<std::string>{
                          "Integer(1) Integer(10) ",
                          "Integer(1)|Integer(2) Integer(10)|Integer(2) ",
                          "Integer(1)|Integer(2) Integer(6)|Integer(3) Integer(7)|Integer(2) "
                          "Integer(10)|Integer(2) "}));
  // A second run changes nothing.
  const auto repaired = tables();
  ASSERT_EQ(outcome(check_similarity_web(engine_.core())), "ok");
  EXPECT_EQ(tables(), repaired);
}

TEST_F(SimilarityCheck, AFailedRepairChangesNothingAndFailsTheOpen) {
  plant_damage();
  const auto before = tables();
  ScopedFaultHook hook([](std::string_view point) -> std::optional<IoError> {
    if (point == "memory.similarity_repair")
      return IoError::custom(IoErrorKind::Other, "injected");
    return std::nullopt;
  });
  // A second engine opened over the same core: the open runs the check, and the failed repair
  // becomes the open's error.
  EXPECT_EQ(outcome(Memory::open(engine_.core())), "I/O error: injected");
  EXPECT_EQ(tables(), before);
}

TEST_F(SimilarityCheck, PagesAndChunksCoverEveryPolicy) {
  notes_.plant_range(1000, 1599);
  {
    auto connection = connect(engine_.core());
    // One transaction for 1800 inserts, three for each of 600 sources; without it each insert
    // would commit on its own.
    ASSERT_TRUE(connection.execute("BEGIN"));
    for (int src = 1000; src < 1600; ++src) {
      ASSERT_TRUE(connection.execute(fmt::format(
          "INSERT INTO memory_similarity_policies (region_id, src_id, neighbors, max_distance, "
          "kinds) VALUES ({}, {}, 1, 0.5, CAST('[]' AS JSONB))",
          notes_.id(), src)));
      ASSERT_TRUE(connection.execute(fmt::format(
          "INSERT INTO memory_similarity_edges (src_id, dst_id) VALUES ({}, 1)", src)));
      ASSERT_TRUE(connection.execute(fmt::format(
          "INSERT INTO memory_edges (src_id, dst_id, kind) VALUES ({}, 1, 'similar_to')", src)));
    }
    ASSERT_TRUE(connection.execute("COMMIT"));
  }
  // Every odd source and the first 150 even ones: 450 dead in all.
  run(engine_.core(), fmt::format("DELETE FROM {} WHERE id >= 1000 AND (id % 2 = 1 OR id < 1300)",
                                  notes_.table()));
  ASSERT_EQ(outcome(check_similarity_web(engine_.core())), "ok");
  // 600 - 450 = 150 sources remain, each with one policy, one ledger row and one edge.
  for (const char* table : {"memory_similarity_policies", "memory_similarity_edges"})
    EXPECT_EQ(rows_of(engine_.core(), fmt::format("SELECT src_id FROM {}", table)).size(), 150u)
        << table;
  EXPECT_EQ(rows_of(engine_.core(), "SELECT src_id FROM memory_edges WHERE kind = 'similar_to'")
                .size(),
            150u);
  // The counts alone could hide wrong survivors. Those left are the even ids from 1300 to 1598, so
  // the smallest is 1300.
  EXPECT_EQ(rows_of(engine_.core(),
                    "SELECT min(src_id) FROM memory_similarity_policies"),
            (std::vector<std::string>{"Integer(1300)"}));
}

TEST_F(SimilarityCheck, AnAtomOnlyInTheReembedTargetTableExists) {
  // A region of dimension 3 makes the target table memory_atoms_d3_cosine.
  PlantedRegion wide(engine_.memory(), "wide", false, 3);
  // Atom 50 belongs to notes but has its row in the d3 table alone. The doubled braces in the
  // payload come out of fmt as {}.
  run(engine_.core(),
      fmt::format("INSERT INTO {} (id, region_id, kind, embedding, payload, created_at, "
                  "accessed_at) VALUES (50, {}, 'fact', CAST('[1.0, 0.0, 0.0]' AS VECTOR(3)), "
                  "'{{}}', 1, 1)",
                  wide.table(), notes_.id()));
  // This metadata is the link from notes to the d3 table; without it atom 50 would count as gone.
  run(engine_.core(),
      fmt::format("UPDATE memory_regions SET metadata = CAST('{}' AS JSONB) WHERE id = {}",
                  R"({"reembed_to_model":"m2","reembed_to_dim":3,"reembed_to_metric":"cosine","reembed_done_through":0,"reembed_phase":"vectors"})",
                  notes_.id()));
  // Atom 50 is used as a source here and as a destination below, so the target table is covered
  // for either end of an edge.
  policy(notes_.id(), 50);
  policy_edge(50, 1);
  policy(notes_.id(), 2);
  policy_edge(2, 50);
  ASSERT_EQ(outcome(check_similarity_web(engine_.core())), "ok");
  // Index 1 is the ledger, ordered by source, and both rows that touch 50 are still there.
  EXPECT_EQ(tables()[1], "Integer(2)|Integer(50) Integer(50)|Integer(1) ");
}

}  // namespace
}  // namespace orvanta::mem::test
