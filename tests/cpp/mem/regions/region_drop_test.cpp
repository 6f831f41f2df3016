// Memory::drop_region as a whole: rows and keys gone on both kinds of
// region, other regions untouched, the refusals that change nothing, and a
// drop repeated after its keys were destroyed but its rows were left.
#include <gtest/gtest.h>

#include "core/key_slot_format.h"
#include "mem/atom_fixture.h"
#include "mem/lifecycle/maintenance_fetch.h"
#include "mem/regions/region_pin.h"

namespace orvanta::mem::test {
namespace {

// Runs each test on a plaintext and on an encrypted pair of regions. The doomed region is planted
// first and gets id 1, the kept one id 2, and both keep their atoms in the same table.
class RegionDrop : public ::testing::TestWithParam<bool> {
 protected:
  RegionDrop()
      : doomed_(engine_.memory(), "Doomed", GetParam()), kept_(engine_.memory(), "kept", GetParam()) {
    doomed_.plant_range(1, 3);
    kept_.plant_range(7, 8);
    // One edge lies inside the doomed region, one enters it from atom 7, and one joins two kept
    // atoms.
    run(core(), "INSERT INTO memory_edges (src_id, dst_id, kind) VALUES (1, 2, 'supports'), "
                "(7, 1, 'supports'), (7, 8, 'supports')");
  }
  Memory& memory() { return engine_.memory(); }
  const std::shared_ptr<DatabaseCore>& core() { return engine_.core(); }
  // Reads atoms, edges and region names into one list. The kept region's table is the shared one,
  // so the atoms of both regions appear.
  std::vector<std::string> stored() {
    std::vector<std::string> all =
        rows_of(core(), fmt::format("SELECT region_id, id FROM {} ORDER BY id", kept_.table()));
    for (std::string& row : rows_of(core(), "SELECT src_id, dst_id FROM memory_edges ORDER BY src_id"))
      all.push_back(std::move(row));
    for (std::string& row : rows_of(core(), "SELECT name FROM memory_regions ORDER BY name"))
      all.push_back(std::move(row));
    return all;
  }
  // The cell prints as "Integer(n)", whose first 8 characters are skipped; stoll then stops at the
  // closing bracket, so "Integer(12)" gives 12.
  std::uint32_t atom_slot(std::int64_t id) {
    return static_cast<std::uint32_t>(std::stoll(
        rows_of(core(), fmt::format("SELECT key_slot FROM {} WHERE id = {}", doomed_.table(), id))
            .at(0)
            .substr(8)));  // "Integer(n)"
  }

  EngineOnFile engine_;
  PlantedRegion doomed_;
  PlantedRegion kept_;
};

INSTANTIATE_TEST_SUITE_P(BothKinds, RegionDrop, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

TEST_P(RegionDrop, EveryRowAndKeyOfTheRegionGoes) {
  std::vector<std::uint32_t> slots;
  // The slots must be read before the drop, because the rows that name them are about to go. For a
  // plaintext region the list stays empty and the tombstone check below has nothing to visit.
  if (GetParam())
    for (std::int64_t id = 1; id <= 3; ++id) slots.push_back(atom_slot(id));
  EXPECT_EQ(outcome(memory().drop_region("DOOMED")), "ok");
  EXPECT_EQ(stored(), (std::vector<std::string>{
                          "Integer(2)|Integer(7)", "Integer(2)|Integer(8)",
                          "Integer(7)|Integer(8)", "Text(\"kept\")"}));
  EXPECT_TRUE(rows_of(core(), fmt::format("SELECT id FROM {}", doomed_.table())).size() == 2u)
      << "only the kept region's atoms remain in the shared table";
  EXPECT_FALSE(memory().find_attachment("doomed"));
  for (std::uint32_t slot : slots) EXPECT_EQ(atom_slot_record(core(), slot).state, SlotState::Tombstone);
  // Unknown names, the dropped one included, are no error.
  EXPECT_EQ(outcome(memory().drop_region("doomed")), "ok");
  EXPECT_EQ(outcome(memory().drop_region("never")), "ok");
  // Fetching the content, not just counting rows, shows in the encrypted run that the kept
  // region's keys still work.
  auto kept = memory().fetch_by_ids("kept", std::vector<std::int64_t>{7, 8});
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_TRUE((*kept)[0] && (*kept)[1]);
}

// Tries a pinned region, an atom in use and a cancelled operation in turn, then compares the
// stored rows with the snapshot taken at the start.
TEST_P(RegionDrop, RefusalsChangeNothing) {
  const std::vector<std::string> before = stored();
  {
    auto pinned = memory().attachment("doomed");
    ASSERT_TRUE(pinned);
    // The pin lasts until the end of this block. It has to be gone before the next attempt, which
    // expects a different refusal.
    auto use = memory().pin_region("doomed", *pinned, nullptr);
    ASSERT_TRUE(use) << use.error().message();
    EXPECT_EQ(outcome(memory().drop_region("doomed")),
              fmt::format("memory region {} is in use by another operation", doomed_.id()));
  }
  // Only the encrypted run expects a held atom to block the drop.
  if (GetParam()) {
    const std::uint64_t held = 2;
    const AtomUseGuard guard = core()->acquire_atom_uses(std::span(&held, 1));
    EXPECT_EQ(outcome(memory().drop_region("doomed")),
              "memory atom 2 is in use by an external callback");
  }
  auto token = std::make_shared<CancelToken>();
  token->trip();
  core()->set_cancel_token(token);
  EXPECT_EQ(outcome(memory().drop_region("doomed")), "the operation was cancelled");
  core()->set_cancel_token(nullptr);
  EXPECT_EQ(stored(), before);
  // Atom 1 can still be fetched, so the refused drops left the region usable as well as its rows
  // intact.
  EXPECT_EQ(outcome(memory().fetch_by_ids("doomed", std::vector<std::int64_t>{1})), "ok");
}

TEST(EncryptedRegionDrop, ADropLeftAfterItsKeysWereDestroyedIsFinishedByTheNextOne) {
  EngineOnFile engine;
  PlantedRegion doomed(engine.memory(), "doomed", true);
  doomed.plant_range(1, 2);
  // Region key and the key of atom 1 are destroyed while atom 2 keeps its key, as if the drop had
  // stopped partway through the atoms. No row is touched.
  doomed.erase_region_key();
  doomed.erase_key(1);
  // The state an interrupted drop leaves: listed, but forgotten.
  MemoryMaintenance maintenance(engine.core());
  // The region is still listed without its key, so a repeated drop can find it by name.
  auto regions = maintenance.regions();
  ASSERT_TRUE(regions && regions->size() == 1);
  // The drop must not need the destroyed keys: it succeeds and removes the remaining rows,
  // including those of atom 2.
  EXPECT_EQ(outcome(engine.memory().drop_region("doomed")), "ok");
  EXPECT_TRUE(rows_of(engine.core(), "SELECT name FROM memory_regions").empty());
  EXPECT_TRUE(rows_of(engine.core(), fmt::format("SELECT id FROM {}", doomed.table())).empty());
}

}  // namespace
}  // namespace orvanta::mem::test
