// The row side of a region drop on a connection: the plan of atom tables,
// the ordered deletes, and their all-or-nothing run.
#include <gtest/gtest.h>

#include "mem/atom_fixture.h"
#include "mem/regions/region_drop_rows.h"
#include "mem/regions/region_rows.h"
#include "sql/session/connection.h"

namespace orvanta::mem::test {
namespace {

using sql::Value;

// Two plaintext regions share the table memory_atoms_d2_cosine: the doomed one with atoms 1 to 3
// and the kept one with 7 and 8. Because the table is shared, a delete that forgot its region
// filter would show up as missing kept rows.
class RegionDropRows : public ::testing::Test {
 protected:
  RegionDropRows()
      : doomed_(engine_.memory(), "doomed", false), kept_(engine_.memory(), "kept", false) {
    doomed_.plant_range(1, 3);
    kept_.plant_range(7, 8);
  }
  const std::shared_ptr<DatabaseCore>& core() { return engine_.core(); }
  // Both layers are checked, the result and the optional inside it. On a miss the test is marked
  // failed and an empty row is returned, so the caller never dereferences nothing.
  RegionRow row_of(std::string_view name) {
    auto connection = connect(core());
    auto row = load_region_row_by_name(connection, name);
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : RegionRow{};
  }
  // Replaces the whole metadata value of the doomed region, so each call discards the mark set by
  // the one before.
  void set_metadata(std::string_view metadata) {
    auto connection = connect(core());
    const Value params[] = {Value::text(metadata), Value::integer(doomed_.id())};
    auto done = connection.execute_params(
        "UPDATE memory_regions SET metadata = CAST($1 AS JSONB) WHERE id = $2", params);
    ASSERT_TRUE(done) << done.error().message();
  }
  // Folds the outcome into one string, either the planned tables joined by spaces in plan order or
  // the error message. The row is loaded anew on each call, so it reflects the latest
  // set_metadata.
  std::string plan(std::string_view name) {
    auto connection = connect(core());
    auto planned = plan_region_drop(connection, row_of(name));
    if (!planned) return planned.error().message();
    std::string out;
    for (const std::string& table : *planned) out += (out.empty() ? "" : " ") + table;
    return out;
  }
  // The statements for the doomed region, run on one connection.
  Result<void, MemoryError> drop(std::vector<std::string> tables) {
    auto connection = connect(core());
    // The pairs have to be read before the statements are built, because each pair becomes a
    // delete of its own.
    auto pairs = select_similarity_pairs(connection, doomed_.id());
    EXPECT_TRUE(pairs) << pairs.error().message();
    const std::vector<CleanupStatement> statements =
        drop_region_statements(doomed_.id(), tables, *pairs);
    return drop_region_rows(connection, statements);
  }
  // Every row of the memory tables, as "table: row".
  std::vector<std::string> everything() {
    // Each read is ordered, which makes two snapshots comparable as plain lists. The label tells
    // apart rows of different tables that would print alike.
    const std::pair<std::string_view, std::string_view> reads[] = {
        {"atoms", "SELECT region_id, id FROM memory_atoms_d2_cosine ORDER BY id"},
        {"edges", "SELECT src_id, dst_id, kind FROM memory_edges ORDER BY src_id, dst_id"},
        {"similar", "SELECT src_id, dst_id FROM memory_similarity_edges ORDER BY src_id, dst_id"},
        {"policies", "SELECT region_id, src_id FROM memory_similarity_policies ORDER BY src_id"},
        {"bindings", "SELECT region_id, atom_id FROM memory_idempotency ORDER BY atom_id"},
        {"regions", "SELECT name FROM memory_regions ORDER BY name"}};
    std::vector<std::string> out;
    for (const auto& [label, sql] : reads)
      for (std::string& row : rows_of(core(), sql)) out.push_back(fmt::format("{}: {}", label, row));
    return out;
  }

  // Must stay declared before the regions: members are initialised in declaration order and both
  // regions are built from engine_.memory(). They are also destroyed before the engine.
  EngineOnFile engine_;
  PlantedRegion doomed_;
  PlantedRegion kept_;
};

TEST_F(RegionDropRows, EveryRowOfTheRegionGoesAndTheOtherRegionStays) {
  // The edges cover each position: inside the doomed region (1, 2), leaving it (1, 7) and (2, 7),
  // entering it (7, 3), and wholly outside (7, 8). Only the last may survive, so one doomed end is
  // enough to remove an edge.
  run(core(),
      "INSERT INTO memory_edges (src_id, dst_id, kind) VALUES (1, 2, 'similar_to'), (1, 7, "
      "'similar_to'), (2, 7, 'supports'), (7, 3, 'supports'), (7, 8, 'supports')");
  run(core(), "INSERT INTO memory_similarity_edges (src_id, dst_id) VALUES (1, 2), (1, 7), (7, 8)");
  // The doomed policy row matters to the order of the deletes. The similarity edges are found
  // through the policies of the region, so those policies must still exist when that statement
  // runs.
  run(core(), fmt::format("INSERT INTO memory_similarity_policies (region_id, src_id, neighbors, "
                          "max_distance, kinds) VALUES ({}, 1, 3, 0.5, '[]'), ({}, 7, 3, 0.5, '[]')",
                          doomed_.id(), kept_.id()));
  run(core(), fmt::format("INSERT INTO memory_idempotency (region_id, kind, key_mac, request_mac, "
                          "atom_id) VALUES ({}, 'fact', 'a', 'r', 2), ({}, 'fact', 'b', 'r', 8)",
                          doomed_.id(), kept_.id()));

  auto connection = connect(core());
  auto pairs = select_similarity_pairs(connection, doomed_.id());
  ASSERT_TRUE(pairs) << pairs.error().message();
  // The pairs are (1, 2) and (1, 7), which start at a doomed atom; (7, 8) belongs to the kept
  // region.
  EXPECT_EQ(pairs->size(), 2u);
  const std::vector<std::string> tables = {doomed_.table()};
  const std::vector<CleanupStatement> statements =
      drop_region_statements(doomed_.id(), tables, *pairs);
  // One per pair, then 2 + 3 + 2.
  ASSERT_EQ(statements.size(), 2u + 7u);
  // The pair deletes occupy indexes 0 and 1 and name the kind, so they remove only 'similar_to'
  // edges between the two atoms.
  EXPECT_EQ(statements[0].sql,
            "DELETE FROM memory_edges WHERE src_id = $1 AND dst_id = $2 AND kind = 'similar_to'");
  EXPECT_EQ(statements[2].sql,
            "DELETE FROM memory_similarity_edges WHERE src_id IN (SELECT src_id FROM "
            "memory_similarity_policies WHERE region_id = $1)");
  // With a single table there is one atom delete, at index 6. The region's own row goes last, at
  // index 8.
  EXPECT_EQ(statements[6].sql, "DELETE FROM memory_atoms_d2_cosine WHERE region_id = $1");
  EXPECT_EQ(statements.back().sql, "DELETE FROM memory_regions WHERE id = $1");
  ASSERT_TRUE(drop_region_rows(connection, statements));

  const std::string kept = fmt::format("Integer({})", kept_.id());
  // One row or more of each table is left, all of them tied to atoms 7 and 8 or to the kept
  // region.
  EXPECT_EQ(everything(), (std::vector<std::string>{
                              "atoms: " + kept + "|Integer(7)",
                              "atoms: " + kept + "|Integer(8)",
                              "edges: Integer(7)|Integer(8)|Text(\"supports\")",
                              "similar: Integer(7)|Integer(8)",
                              "policies: " + kept + "|Integer(7)",
                              "bindings: " + kept + "|Integer(8)",
                              "regions: Text(\"kept\")",
                          }));
}

// Plans the drop under different metadata on the same region, from no mark at all to marks that
// cannot be read.
TEST_F(RegionDropRows, TheReembedMarkDecidesTheTablesToClean) {
  EXPECT_EQ(plan("doomed"), "memory_atoms_d2_cosine");
  // An interrupted re-embed to another shape: both tables, current first.
  set_metadata(
      R"({"reembed_to_model":"m2","reembed_to_dim":3,"reembed_to_metric":"l2","reembed_done_through":0,"reembed_phase":"vectors"})");
  EXPECT_EQ(plan("doomed"), "memory_atoms_d2_cosine memory_atoms_d3_l2");
  // A model change only: one table.
  set_metadata(mark_json("m2", "vectors"));
  EXPECT_EQ(plan("doomed"), "memory_atoms_d2_cosine");
  // This is valid JSON and so gets into the column, but an array cannot hold a mark. Planning
  // reports an error instead of treating it as unmarked.
  set_metadata("[1]");
  EXPECT_EQ(plan("doomed"), "memory region metadata must be a JSON object");
  set_metadata(R"({"reembed_to_model":"m2"})");
  // rfind with position 0 can only match at the start, so this tests the beginning of the message
  // and leaves its ending open.
  EXPECT_EQ(plan("doomed").rfind(fmt::format("memory region {} has an incomplete or invalid "
                                             "re-embed mark",
                                             doomed_.id()),
                                 0),
            0u);
}

TEST_F(RegionDropRows, BothPlannedTablesAreCleaned) {
  // Rows of the doomed region already written into the target table.
  PlantedRegion target(engine_.memory(), "target", false, 3);
  PlantedAtom atom;
  atom.id = 50;
  atom.text = "moved";
  target.plant(atom);
  // Atom 50 is planted under the target region and then handed to the doomed one, giving it rows
  // in both tables as a half-done move would.
  run(core(), fmt::format("UPDATE {} SET region_id = {} WHERE id = 50", target.table(),
                          doomed_.id()));
  // Atom 61 stays with the target region, so the second table also holds a row that the drop must
  // spare.
  atom.id = 61;
  atom.text = "stays";
  target.plant(atom);
  // Confirms that both atoms are there beforehand; otherwise the single row found after the drop
  // would prove nothing.
  ASSERT_EQ(rows_of(core(), fmt::format("SELECT id FROM {}", target.table())).size(), 2u);
  ASSERT_TRUE(drop({doomed_.table(), target.table()}));
  EXPECT_EQ(rows_of(core(), fmt::format("SELECT id FROM {} WHERE region_id = {}", doomed_.table(),
                                        doomed_.id())),
            std::vector<std::string>{});
  EXPECT_EQ(rows_of(core(), fmt::format("SELECT id FROM {}", target.table())),
            std::vector<std::string>{"Integer(61)"});
}

TEST_F(RegionDropRows, AFailingStatementDeletesNothing) {
  const std::vector<std::string> before = everything();
  // No region in this test has dim 9, so the second table is missing and its delete fails. The
  // valid table beside it gives the drop real rows to remove, and they must all be back
  // afterwards.
  auto failed = drop({doomed_.table(), "memory_atoms_d9_cosine"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(everything(), before);
}

// Ids are checked for type and not for sign, so -4 is accepted. A row with too few columns is
// reported as holding Null.
TEST(DecodeIdPair, BothValuesMustBeIntegers) {
  const sql::Row good = {Value::integer(3), Value::integer(-4)};
  EXPECT_EQ(decode_id_pair(good).value(), (SimilarityPair{3, -4}));
  const sql::Row text = {Value::integer(3), Value::text("x")};
  EXPECT_EQ(decode_id_pair(text).error().message(), "expected integer, got Text(\"x\")");
  const sql::Row short_row = {Value::integer(3)};
  EXPECT_EQ(decode_id_pair(short_row).error().message(), "expected integer, got Null");
  const std::vector<sql::Row> rows = {good, text};
  // One undecodable row fails the whole collection, even though the row before it was good.
  EXPECT_EQ(try_collect_rows(rows).error().message(), "expected integer, got Text(\"x\")");
}

}  // namespace
}  // namespace orvanta::mem::test
