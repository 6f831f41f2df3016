// Forgetting atoms with everything derived from them, on both kinds of
// region: the derived_from closure, the refusals that leave every row and key
// in place, the receipt, and an erasure cut short between its keys and rows.
#include <gtest/gtest.h>

#include "core/atom_store.h"
#include "core/key_slot_format.h"
#include "mem/atom_fixture.h"
#include "mem/lifecycle/erasure_receipt.h"

namespace orvanta::mem::test {
namespace {

// Each case runs twice, over plaintext and over encrypted regions, with two regions in one engine
// so that reaching across regions can be seen. A test plants atoms, links them with derive(),
// calls forget() and compares the surviving rows through ids(). A successful forget() leaves its
// receipt in receipt_, which the test then reads. Expectations that depend on the kind of region
// branch on encrypted().
class ForgetDependents : public ::testing::TestWithParam<bool> {
 protected:
  ForgetDependents()
      : region_(engine_.memory(), "notes", GetParam()),
        other_(engine_.memory(), "other", GetParam()) {}
  bool encrypted() const { return GetParam(); }
  Memory& memory() { return engine_.memory(); }
  const std::shared_ptr<DatabaseCore>& core() { return engine_.core(); }

  // `src` derived from `dst`.
  void derive(std::int64_t src, std::int64_t dst) {
    // The edge points from the derived atom to its source, so forgetting `dst` must pull in `src`.
    // With derive(2, 1), forgetting 1 takes 2 along, but forgetting 2 leaves 1.
    run(core(), fmt::format("INSERT INTO memory_edges (src_id, dst_id, kind, weight) VALUES ({}, "
                            "{}, 'derived_from', 1.0)",
                            src, dst));
  }
  std::vector<std::string> ids(const PlantedRegion& region) {
    return rows_of(core(), fmt::format("SELECT id FROM {} WHERE region_id = {} ORDER BY id",
                                       region.table(), region.id()));
  }
  // The default name is spelled "Notes" although the region was created as "notes", so these calls
  // also show that the lookup ignores case. Refusals quote the stored spelling.
  std::string forget(std::vector<std::int64_t> roots, bool force = false,
                     std::string_view name = "Notes") {
    auto done = memory().forget_with_dependents(name, roots, force);
    if (!done) return done.error().message();
    // Assigned on success alone: after a refusal receipt_ still holds the previous receipt, so
    // read it only after an "ok".
    receipt_ = std::move(*done);
    return "ok";
  }
  // A following operation on the same database runs at once: no lock or
  // region use was left behind.
  void expect_released() {
    // Only the success of the call counts, not whether atom 1 is found: callers get here after
    // atom 1 was forgotten or moved to another region id.
    auto fetched = memory().fetch_one("notes", 1);
    EXPECT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(outcome(memory().forget_with_dependents("notes", {}, false)), "ok");
  }

  // Declared before the regions because both are built from engine_.memory(); members are
  // constructed in this order and destroyed in reverse.
  EngineOnFile engine_;
  PlantedRegion region_;
  PlantedRegion other_;
  ErasureReceipt receipt_;
};

INSTANTIATE_TEST_SUITE_P(BothKinds, ForgetDependents, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

// From root 1 the walk reaches 2, then 3, then 5, then 4, whose edge leads back to 5. That makes
// five atoms, and the walk has to end despite the cycle. Atom 6 hangs on 1 by a 'causes' edge,
// which is not followed, so it survives.
TEST_P(ForgetDependents, TheClosureFollowsDerivedFromWithinTheRegion) {
  region_.plant_range(1, 6);
  other_.plant_range(100, 101);
  derive(2, 1);    // a <- r
  derive(3, 2);    // b <- a
  derive(4, 5);    // a cycle 4 <-> 5, reached from 3
  derive(5, 4);
  derive(5, 3);
  derive(100, 1);  // a dependent of another region is not followed
  run(core(), "INSERT INTO memory_edges (src_id, dst_id, kind, weight) VALUES (6, 1, 'causes', 1)");
  ASSERT_EQ(forget({1, 1, 999}), "ok");  // duplicates count once, unknown ids are ignored
  EXPECT_EQ(ids(region_), std::vector<std::string>{"Integer(6)"});
  EXPECT_EQ(ids(other_), (std::vector<std::string>{"Integer(100)", "Integer(101)"}));
  EXPECT_EQ(receipt_.rows_deleted, 5u);
  EXPECT_TRUE(receipt_.immutable_skipped.empty());
  EXPECT_EQ(receipt_.scope_caveat, kErasureScopeCaveat);
  // Comparing with the constant cannot notice a changed text, since both sides would change
  // together; the fixed length catches edits that alter its size.
  EXPECT_EQ(receipt_.scope_caveat.size(), 447u);
  EXPECT_EQ(receipt_.cryptographic_erasure, encrypted());
  EXPECT_EQ(receipt_.algorithm, encrypted() ? "AES-256-KW(RFC3394)" : "");
  // RFC 3394 key wrap adds 8 bytes to what it wraps, so 40 bytes correspond to a 32-byte key.
  EXPECT_EQ(receipt_.wrapped_key_size, encrypted() ? 40u : 0u);
  EXPECT_EQ(receipt_.erased_count, encrypted() ? 5u : 0u);
  EXPECT_EQ(receipt_.slots_erased.size(), receipt_.erased_count);
  EXPECT_EQ(receipt_.fsync, encrypted());
  EXPECT_EQ(receipt_.readback_confirmed, encrypted());
  // A plaintext receipt has no slots, so the loop body runs for encrypted regions alone.
  for (const SlotErasure& erased : receipt_.slots_erased)
    EXPECT_EQ(atom_slot_record(core(), erased.slot).state, SlotState::Tombstone);
  // Every edge touching a forgotten atom went, the other region's included.
  EXPECT_TRUE(rows_of(core(), "SELECT src_id FROM memory_edges").empty());
  // A forgotten atom reads as absent, not as an error: the call succeeds and its value is empty.
  auto fetched = memory().fetch_one("notes", 3);
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_FALSE(*fetched);
}

TEST_P(ForgetDependents, AnEmptyOrUnknownListTouchesNothingButTheCache) {
  region_.plant_range(1, 2);
  for (const std::vector<std::int64_t>& roots : {std::vector<std::int64_t>{},
                                                  std::vector<std::int64_t>{77, 78}}) {
    ASSERT_EQ(forget(roots), "ok");
    EXPECT_EQ(receipt_.rows_deleted, 0u);
    EXPECT_EQ(receipt_.erased_count, 0u);
    EXPECT_FALSE(receipt_.fsync);
    EXPECT_FALSE(receipt_.readback_confirmed);
    // This flag follows the kind of region, even with nothing erased, while fsync and
    // readback_confirmed stay false until a key is really erased.
    EXPECT_EQ(receipt_.cryptographic_erasure, encrypted());
  }
  EXPECT_EQ(ids(region_), (std::vector<std::string>{"Integer(1)", "Integer(2)"}));
  EXPECT_FALSE(memory().find_attachment("notes")->ann_cell->state);
}

TEST_P(ForgetDependents, RefusalsLeaveEveryAtomInPlace) {
  region_.plant_range(1, 3);
  other_.plant_range(100, 100);
  PlantedAtom frozen = planted(4);
  frozen.immutable = true;
  region_.plant(frozen);
  PlantedAtom frozen_later = planted(5);
  frozen_later.immutable = true;
  region_.plant(frozen_later);
  derive(2, 1);
  derive(5, 2);
  derive(4, 2);
  const std::vector<std::string> all = ids(region_);
  // A root in another region refuses the whole call, unlike an unknown id, which is ignored.
  EXPECT_EQ(forget({1, 100}), "cascade root 100 belongs to region 'other', not 'notes'");
  // Both 4 and 5 are immutable dependents of 2. The refusal names the lower id although the edge
  // of 5 was added first.
  EXPECT_EQ(forget({1}), "atom 4 is not live and mutable in region 'notes'");
  {
    const std::uint64_t held = 2;
    // Atom 2 is not a root but is reached from 1, so the use check has to cover the whole closure.
    // The guard ends with this block; otherwise the forced forget further down would be refused
    // too.
    AtomUseGuard pinned = core()->acquire_atom_uses({&held, 1});
    EXPECT_EQ(forget({1}, true), encrypted() ? "memory atom 2 is in use by an external callback"
                                             : "ok");
  }
  if (!encrypted()) return;  // a plaintext delete does not wait for callbacks
  auto token = std::make_shared<CancelToken>();
  token->trip();
  core()->set_cancel_token(token);
  EXPECT_EQ(forget({1}, true), "the operation was cancelled");
  core()->set_cancel_token(nullptr);
  EXPECT_EQ(ids(region_), all);
  // Rows alone would not show a lost key, so each atom is also fetched, which needs its key to be
  // intact.
  for (std::int64_t id = 1; id <= 5; ++id) {
    auto fetched = memory().fetch_one("notes", id);
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_TRUE(*fetched) << id;
  }
  // With force the immutable 4 and 5 go as well, and they are not listed as skipped. The closure
  // is 1, 2, 4 and 5.
  ASSERT_EQ(forget({1}, true), "ok");
  EXPECT_TRUE(receipt_.immutable_skipped.empty());
  EXPECT_EQ(receipt_.rows_deleted, 4u);  // 3 derives from nothing forgotten
  EXPECT_EQ(receipt_.erased_count, 4u);
  expect_released();
}

TEST_P(ForgetDependents, ARootOfAVanishedRegionIsNamedById) {
  region_.plant_range(1, 1);
  // No region has the id 4242, so there is no name to quote and the refusal falls back to the
  // number.
  run(core(), fmt::format("UPDATE {} SET region_id = 4242 WHERE id = 1", region_.table()));
  EXPECT_EQ(forget({1}), "cascade root 1 belongs to region id 4242, not 'notes'");
  expect_released();
}

TEST_P(ForgetDependents, TheWorkLimitIsTenThousandAtoms) {
  // One root with a star of derived atoms: 10000 in all, then one more.
  std::vector<PlantedAtom> atoms;
  for (std::int64_t id = 1; id <= 10001; ++id) atoms.push_back(planted(id));
  region_.plant_all(atoms);
  auto connection = connect(core());
  // One transaction around the 10000 inserts spares a commit for each.
  ASSERT_TRUE(connection.execute("BEGIN"));
  for (std::int64_t id = 2; id <= 10001; ++id)
    ASSERT_TRUE(connection.execute(fmt::format(
        "INSERT INTO memory_edges (src_id, dst_id, kind, weight) VALUES ({}, 1, 'derived_from', "
        "1.0)",
        id)));
  ASSERT_TRUE(connection.execute("COMMIT"));
  // The root and its 10000 dependents make 10001 atoms, one too many. Without the edge of atom
  // 10001 the closure is exactly 10000, which is still allowed.
  EXPECT_EQ(forget({1}), "dependent forget exceeds the work limit of 10000");
  EXPECT_EQ(ids(region_).size(), 10001u);
  run(core(), "DELETE FROM memory_edges WHERE src_id = 10001");
  ASSERT_EQ(forget({1}), "ok");
  EXPECT_EQ(receipt_.rows_deleted, 10000u);
  EXPECT_EQ(receipt_.erased_count, encrypted() ? 10000u : 0u);
}

TEST(ForgetDependentsCrash, KeysErasedBeforeTheRowsGoAreFinishedByTheNextOpen) {
  orvanta::testing::ScratchDir dir;
  const std::string path = dir.file("mem.db");
  std::int64_t region_id = 0;
  // Kept outside the block because the rows are counted again after the reopen, when the planted
  // region is gone.
  std::string table;
  {
    auto core = region_keys_db(path, true);
    auto memory = open_memory(core);
    PlantedRegion region(*memory, "notes", true);
    region_id = region.id();
    table = region.table();
    region.plant_range(1, 3);
    run(core, "INSERT INTO memory_edges (src_id, dst_id, kind, weight) VALUES (2, 1, "
              "'derived_from', 1.0)");
    // This row points at the dependent, not at the root, so the next open must clean up after the
    // whole closure.
    run(core, fmt::format("INSERT INTO memory_idempotency (region_id, kind, key_mac, request_mac, "
                          "atom_id) VALUES ({}, 'fact', 'k', 'r', 2)",
                          region_id));
    // The row batch fails after the keys are tombstoned: a statement of it
    // names a table that is gone (the open recreates it).
    run(core, "DROP TABLE memory_similarity_edges");
    auto done = memory->forget_with_dependents("notes", std::vector<std::int64_t>{1}, false);
    ASSERT_FALSE(done) << "the row batch was meant to fail";
    // The keys are gone although the rows stay.
    EXPECT_EQ(rows_of(core, fmt::format("SELECT id FROM {} ORDER BY id", table)).size(), 3u);
    // The row of atom 2 is still stored, but with its key tombstoned the atom already reads as
    // absent.
    auto fetched = memory->fetch_one("notes", 2);
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_FALSE(*fetched);
  }
  // The first core and its memory ended with the block above, so this is a real reopen of the same
  // file.
  auto core = region_keys_db(path, false);
  auto opened = Memory::open(core);
  ASSERT_TRUE(opened) << opened.error().message();
  // Opening the memory removed the rows of 1 and 2, whose keys were gone, and kept 3, whose key
  // was never touched.
  EXPECT_EQ(rows_of(core, fmt::format("SELECT id FROM {} ORDER BY id", table)),
            std::vector<std::string>{"Integer(3)"});
  EXPECT_TRUE(rows_of(core, "SELECT src_id FROM memory_edges").empty());
  EXPECT_TRUE(rows_of(core, "SELECT atom_id FROM memory_idempotency").empty());
}

}  // namespace
}  // namespace orvanta::mem::test
