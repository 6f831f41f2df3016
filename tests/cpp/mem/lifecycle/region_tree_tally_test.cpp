// The tree tally of a region's rows and expiry times against the statements
// it stands in for, over a tree of three levels, after every kind of change a
// count must see: single rows and many, expiry set and cleared, rows of
// another region in the same leaves, rows moved between regions, values held
// in overflow pages, deletes that shrink the tree, rolled-back transactions
// and savepoints. Between changes the earlier tallies are kept, so each later
// one answers most subtrees from them.
#include "mem/lifecycle/region_tree_tally.h"

#include <gtest/gtest.h>

#include "mem/lifecycle/erasure_receipt.h"
#include "mem/lifecycle/region_tally_fixture.h"
#include "mem/recall/read_limits.h"

namespace orvanta::mem::test {
namespace {

INSTANTIATE_TEST_SUITE_P(BothKinds, RegionTreeTally, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

TEST_P(RegionTreeTally, EveryChangeIsSeenWhileUnchangedSubtreesAreKept) {
  // Odd ids in the region, some expired long ago, some far ahead; even ids
  // of the other region among them in the same leaves.
  std::vector<PlantedAtom> mine, other;
  for (std::int64_t id = 1; id <= 6000; ++id) {
    PlantedAtom atom;
    atom.id = id;
    atom.text = tally_text(id);
    if (id % 97 == 0) atom.expires_at = 1;
    if (id % 89 == 0) atom.expires_at = kFarFuture + id;
    ((id % 2 == 1 || id > 5000) ? mine : other).push_back(atom);
  }
  region_.plant_all(mine);
  beside_.plant_all(other);
  expect_same("planted");
  expect_same("again, answered whole");

  struct Step {
    const char* what;
    const char* statements;
  };
  const Step steps[] = {
      {"one row touched", "UPDATE {t} SET access_count = access_count + 1 WHERE id = 2001"},
      {"expiry set", "UPDATE {t} SET expires_at = {far} WHERE id IN (3, 4001, 5999)"},
      {"expiry cleared", "UPDATE {t} SET expires_at = NULL WHERE id IN (3, 97, 4001)"},
      {"expired in place", "UPDATE {t} SET expires_at = CAST(2 AS TIMESTAMP) WHERE id = 5999"},
      {"rows deleted", "DELETE FROM {t} WHERE id IN (1, 1001, 2999, 5001)"},
      {"other region's rows expire", "UPDATE {t} SET expires_at = CAST(1 AS TIMESTAMP) WHERE region_id = {b}"},
      {"row moved into the region", "UPDATE {t} SET region_id = {r} WHERE id = 2"},
      {"row moved out of the region", "UPDATE {t} SET region_id = {b} WHERE id = 5"},
      {"rolled back",
       "BEGIN; UPDATE {t} SET expires_at = CAST(1 AS TIMESTAMP) WHERE id < 3000; DELETE FROM {t} "
       "WHERE id > 4000; ROLLBACK"},
      {"savepoints",
       "BEGIN; SAVEPOINT a; DELETE FROM {t} WHERE id BETWEEN 100 AND 900; ROLLBACK TO a; UPDATE {t} "
       "SET expires_at = CAST(7 AS TIMESTAMP) WHERE id = 901; SAVEPOINT b; UPDATE {t} SET "
       "expires_at = NULL WHERE id = 901; RELEASE b; RELEASE a; COMMIT"},
      {"many expiries at once", "UPDATE {t} SET expires_at = {far} WHERE id % 7 = 0"},
      {"tree shrinks", "DELETE FROM {t} WHERE id BETWEEN 1200 AND 4800"},
  };
  for (const Step& step : steps) {
    sql(step.statements);
    expect_same(step.what);
  }

  // Rows held in overflow pages, then rows appended past the end.
  std::vector<PlantedAtom> large;
  for (std::int64_t id = 7000; id < 7010; ++id) {
    PlantedAtom atom;
    atom.id = id;
    atom.text = tally_text(id, 20'000);
    atom.expires_at = id % 2 ? std::optional<std::int64_t>(kFarFuture) : std::nullopt;
    large.push_back(atom);
  }
  region_.plant_all(large);
  expect_same("overflow rows");
  region_.plant_range(8000, 8400);
  expect_same("rows appended");
  const std::int64_t forgotten[] = {7001, 8000, 8001};
  ASSERT_TRUE(maintenance_.forget("r", forgotten, false));
  expect_same("forgotten");
}

TEST(RegionTreeTallyRoads, TheStatementsAnswerWhereTheWalkCannotStandIn) {
  EngineOnFile engine;
  PlantedRegion region(engine.memory(), "r", false);
  std::vector<PlantedAtom> atoms;
  for (std::int64_t id = 1; id <= 300; ++id)
    atoms.push_back(planted(id, id % 3 ? std::nullopt : std::optional<std::int64_t>(kFarFuture)));
  region.plant_all(atoms);
  MemoryMaintenance maintenance(engine.core());
  auto tally = [&] {
    auto connection = connect(engine.core());
    return tally_region_rows(*engine.core(), connection, region.table(), region.id());
  };
  ASSERT_TRUE(tally().has_value());
  EXPECT_EQ(tally()->rows, 300u);
  EXPECT_EQ(tally()->expiries.size(), 100u);
  {
    auto budget = std::make_shared<ReadBudget>();
    budget->max_value = 1 << 20;
    budget->remaining = 1 << 30;
    BudgetScope scope(BudgetStack::Rows, budget);
    EXPECT_FALSE(tally().has_value());
  }
  {
    auto connection = connect(engine.core());
    ASSERT_TRUE(connection.execute("BEGIN"));
    EXPECT_FALSE(
        tally_region_rows(*engine.core(), connection, region.table(), region.id()).has_value());
    ASSERT_TRUE(connection.execute("ROLLBACK"));
  }
  // A column added after the rows were written: they hold no slot for it.
  // A connection opened before the change reads the schema as it now is.
  auto early = connect(engine.core());
  ASSERT_TRUE(tally_region_rows(*engine.core(), early, region.table(), region.id()));
  run(engine.core(), fmt::format("ALTER TABLE {} DROP COLUMN expires_at", region.table()));
  run(engine.core(), fmt::format("ALTER TABLE {} ADD COLUMN expires_at TIMESTAMP", region.table()));
  EXPECT_FALSE(tally().has_value());
  EXPECT_FALSE(tally_region_rows(*engine.core(), early, region.table(), region.id()).has_value());
  auto counted = maintenance.count_region("r");
  ASSERT_TRUE(counted) << counted.error().message();
  EXPECT_EQ(*counted, 300u);
}

}  // namespace
}  // namespace orvanta::mem::test
