// Forgetting atoms on both kinds of region, through the engine and through
// the embedder-free maintenance handle: the erasure receipt, the rows that go
// with the atoms, immutable atoms, and the refusals that leave everything in
// place.
#include <gtest/gtest.h>

#include "core/atom_store.h"
#include "core/key_slot_format.h"
#include "mem/atom_fixture.h"
#include "mem/lifecycle/erasure_receipt.h"
#include "mem/lifecycle/forget.h"
#include "mem/lifecycle/maintenance_fetch.h"

namespace orvanta::mem::test {
namespace {

using sql::Value;

// The receipt of a forget, or the failure's message.
struct Forgotten {
  // Empty on success. Tests check it before they look at the receipt, which is default-constructed
  // after a failure.
  std::string error;
  ErasureReceipt receipt;
};

// Both paths take the same arguments and return the same type, so one set of expectations covers
// them. The maintenance handle is built anew for each call over the core that the engine uses,
// hence it sees the rows the engine planted.
Result<ErasureReceipt, MemoryError> forget_through(Path path, Memory& memory,
                                                   std::string_view region,
                                                   std::span<const std::int64_t> ids, bool force) {
  if (path == Path::Engine) return memory.forget(region, ids, force);
  return MemoryMaintenance(memory.core_ref()).forget(region, ids, force);
}

// Four variants run: plaintext or encrypted, each through the engine or the maintenance handle.
// Planting and reading back go through the engine in all of them; forget() is what switches path.
class Forget : public ::testing::TestWithParam<std::tuple<bool, Path>> {
 protected:
  // encrypted() is static and reads just the test parameter, so it can be used while the fixture
  // is still being constructed.
  Forget() : region_(engine_.memory(), "notes", encrypted()) {}
  static bool encrypted() { return std::get<0>(GetParam()); }
  Memory& memory() { return engine_.memory(); }
  const std::shared_ptr<DatabaseCore>& core() { return engine_.core(); }

  Forgotten forget(std::vector<std::int64_t> ids, bool force = false,
                   std::string_view region = "notes") {
    // A failure is turned into its message here, so a test can compare refusals as plain text.
    auto done = forget_through(std::get<1>(GetParam()), memory(), region, ids, force);
    if (!done) return {done.error().message(), {}};
    return {"", std::move(*done)};
  }
  std::vector<std::string> atom_ids(const PlantedRegion& region) {
    return rows_of(core(), fmt::format("SELECT id FROM {} WHERE region_id = {} ORDER BY id",
                                       region.table(), region.id()));
  }
  // The (slot, generation) of an encrypted atom's row.
  std::pair<std::uint32_t, std::uint64_t> key_of(std::int64_t id) {
    // Has to run before the forget, because the slot and generation are read from the atom's row,
    // which goes with the atom.
    auto connection = connect(core());
    auto rows = connection.query(
        fmt::format("SELECT key_slot, key_gen FROM {} WHERE id = {}", region_.table(), id));
    EXPECT_TRUE(rows && rows->rows.size() == 1);
    return {static_cast<std::uint32_t>(rows->rows[0][0].as_integer()),
            static_cast<std::uint64_t>(rows->rows[0][1].as_integer())};
  }
  void plant_immutable(std::int64_t id) {
    PlantedAtom atom;
    atom.id = id;
    atom.text = fmt::format("atom {}", id);
    atom.immutable = true;
    region_.plant(atom);
  }

  EngineOnFile engine_;
  PlantedRegion region_;
};

// The order of the generators must match the tuple: the bool for encryption first, the path
// second.
INSTANTIATE_TEST_SUITE_P(
    BothKinds, Forget, ::testing::Combine(::testing::Bool(), ::testing::Values(Path::Engine, Path::Maintenance)),
    kind_and_path);

TEST_P(Forget, TheReceiptNamesEveryErasedKeyAndFollowsTheRegionKind) {
  region_.plant_range(1, 5);
  std::vector<std::pair<std::uint32_t, std::uint64_t>> keys;
  // Plaintext rows have no key to record, so `keys` stays empty there and the test returns before
  // using it.
  if (encrypted())
    for (std::int64_t id : {1, 3, 5}) keys.push_back(key_of(id));
  const Forgotten done = forget({1, 3, 5});
  ASSERT_EQ(done.error, "");
  const ErasureReceipt& receipt = done.receipt;
  EXPECT_EQ(receipt.rows_deleted, 3u);
  EXPECT_EQ(atom_ids(region_), (std::vector<std::string>{"Integer(2)", "Integer(4)"}));
  EXPECT_TRUE(receipt.immutable_skipped.empty());
  EXPECT_EQ(receipt.scope_caveat.size(), 447u);
  EXPECT_EQ(receipt.scope_caveat, kErasureScopeCaveat);
  EXPECT_TRUE(receipt.scope_caveat.starts_with("Cryptographic erasure destroys the per-atom"));
  EXPECT_EQ(receipt.cryptographic_erasure, encrypted());
  // A plaintext forget deletes rows and nothing more, so the receipt must not claim a key erasure:
  // no algorithm, no sizes, no slots and neither confirmation.
  if (!encrypted()) {
    EXPECT_EQ(receipt.algorithm, "");
    EXPECT_EQ(receipt.wrapped_key_size, 0u);
    EXPECT_EQ(receipt.erased_count, 0u);
    EXPECT_TRUE(receipt.slots_erased.empty());
    EXPECT_FALSE(receipt.fsync);
    EXPECT_FALSE(receipt.readback_confirmed);
    return;
  }
  EXPECT_EQ(receipt.algorithm, "AES-256-KW(RFC3394)");
  EXPECT_EQ(receipt.wrapped_key_size, 40u);
  EXPECT_TRUE(receipt.fsync);
  EXPECT_TRUE(receipt.readback_confirmed);
  ASSERT_EQ(receipt.erased_count, 3u);
  ASSERT_EQ(receipt.slots_erased.size(), 3u);
  const std::int64_t ids[] = {1, 3, 5};
  for (std::size_t i = 0; i < 3; ++i) {
    // Entry i belongs to the i-th id asked for, which lets it be compared with the key noted
    // before the forget.
    const SlotErasure& erased = receipt.slots_erased[i];
    EXPECT_EQ(erased.atom_id, ids[i]);
    EXPECT_EQ(erased.slot, keys[i].first);
    EXPECT_EQ(erased.old_gen, keys[i].second);
    // The tombstone takes a newer generation than the key it replaces, and the store must hold
    // exactly the generation that the receipt reports.
    EXPECT_GT(erased.new_gen, erased.old_gen);
    const KeySlotRecord record = atom_slot_record(core(), erased.slot);
    EXPECT_EQ(record.state, SlotState::Tombstone);
    EXPECT_EQ(record.generation, erased.new_gen);
  }
  // The survivors still open.
  auto fetched = memory().fetch_by_ids("notes", std::vector<std::int64_t>{2, 4});
  ASSERT_TRUE(fetched) << fetched.error().message();
  // Results come in the order of the ids asked for; both must be present, which shows that the
  // neighbours' keys were left alone.
  EXPECT_TRUE((*fetched)[0] && (*fetched)[1]);
}

TEST_P(Forget, AnEmptyListResolvesTheRegionAndErasesNothing) {
  region_.plant_range(1, 2);
  // The region is resolved even when there is nothing to forget, so a wrong name fails instead of
  // passing as an empty success.
  EXPECT_EQ(forget({}, false, "nope").error,
            "region 'nope' not found (call create_region first)");
  // The upper-case name finds the region created as "notes".
  const Forgotten done = forget({}, false, "NOTES");
  ASSERT_EQ(done.error, "");
  EXPECT_EQ(done.receipt.rows_deleted, 0u);
  EXPECT_EQ(done.receipt.erased_count, 0u);
  EXPECT_TRUE(done.receipt.slots_erased.empty());
  EXPECT_TRUE(done.receipt.immutable_skipped.empty());
  EXPECT_FALSE(done.receipt.fsync);
  EXPECT_FALSE(done.receipt.readback_confirmed);
  EXPECT_EQ(done.receipt.cryptographic_erasure, encrypted());
  // Algorithm and key size describe the region's scheme and are filled in for an encrypted region
  // even when no key was erased.
  EXPECT_EQ(done.receipt.algorithm, encrypted() ? "AES-256-KW(RFC3394)" : "");
  EXPECT_EQ(done.receipt.wrapped_key_size, encrypted() ? 40u : 0u);
  EXPECT_EQ(atom_ids(region_).size(), 2u);
}

// Atoms 1 and 2 are forgotten while rows of four side tables point at them from both directions
// and from both regions. Rows that touch neither atom must survive, which is why each table also
// gets some of those.
TEST_P(Forget, EveryRowPointingAtTheAtomsGoesAndNothingElse) {
  region_.plant_range(1, 4);
  PlantedRegion other(memory(), "other", encrypted());
  PlantedAtom foreign;
  foreign.id = 9;
  foreign.text = "foreign";
  other.plant(foreign);
  foreign.id = 10;
  other.plant(foreign);
  const auto exec = [&](std::string_view sql) { run(core(), sql); };
  // Four of these five edges touch 1 or 2, as source or as target, and must go; (9, 10) is the one
  // left. The edge (9, 2) starts in the other region and goes all the same. Atom 3 loses its edge
  // to 1 but stays, since a plain forget does not follow edges to other atoms.
  exec(
      "INSERT INTO memory_edges (src_id, dst_id, kind) VALUES (1, 2, 'derived_from'), (3, 1, "
      "'supports'), (2, 9, 'supports'), (9, 10, 'supports'), (9, 2, 'supports')");
  // The first pair has a forgotten atom as its source, the second as its target, so both columns
  // are covered.
  exec("INSERT INTO memory_similarity_edges (src_id, dst_id) VALUES (1, 3), (3, 2), (9, 10)");
  exec(fmt::format(
      "INSERT INTO memory_similarity_policies (region_id, src_id, neighbors, max_distance, kinds) "
      "VALUES ({0}, 1, 3, 0.5, '[]'), ({0}, 4, 3, 0.5, '[]'), ({1}, 9, 3, 0.5, '[]')",
      region_.id(), other.id()));
  exec(fmt::format(
      "INSERT INTO memory_idempotency (region_id, kind, key_mac, request_mac, atom_id) VALUES "
      "({0}, 'fact', 'a', 'r', 1), ({0}, 'fact', 'b', 'r', 4), ({1}, 'fact', 'c', 'r', 9)",
      region_.id(), other.id()));

  // 9 belongs to the other region and 7 to none; 1 is named twice.
  const Forgotten done = forget({1, 9, 1, 7, 2});
  ASSERT_EQ(done.error, "");
  // Of the five ids given, two distinct ones are in this region. The foreign 9 is passed over
  // without an error, where a cascade would refuse such a root.
  EXPECT_EQ(done.receipt.rows_deleted, 2u);
  EXPECT_EQ(done.receipt.erased_count, encrypted() ? 2u : 0u);
  EXPECT_EQ(atom_ids(region_), (std::vector<std::string>{"Integer(3)", "Integer(4)"}));
  EXPECT_EQ(atom_ids(other), (std::vector<std::string>{"Integer(9)", "Integer(10)"}));
  EXPECT_EQ(rows_of(core(), "SELECT src_id, dst_id FROM memory_edges ORDER BY src_id"),
            std::vector<std::string>{"Integer(9)|Integer(10)"});
  EXPECT_EQ(rows_of(core(), "SELECT src_id, dst_id FROM memory_similarity_edges"),
            std::vector<std::string>{"Integer(9)|Integer(10)"});
  EXPECT_EQ(rows_of(core(), "SELECT src_id FROM memory_similarity_policies ORDER BY src_id"),
            (std::vector<std::string>{"Integer(4)", "Integer(9)"}));
  EXPECT_EQ(rows_of(core(), "SELECT atom_id FROM memory_idempotency ORDER BY atom_id"),
            (std::vector<std::string>{"Integer(4)", "Integer(9)"}));
  // Forgetting them again finds nothing.
  const Forgotten again = forget({1, 2});
  ASSERT_EQ(again.error, "");
  EXPECT_EQ(again.receipt.rows_deleted, 0u);
  EXPECT_EQ(again.receipt.erased_count, 0u);
}

// Without force an immutable atom is skipped and reported, and the call still succeeds for the
// others. With force it is deleted like any other atom.
TEST_P(Forget, ImmutableAtomsAreKeptUnlessForced) {
  plant_immutable(8);
  plant_immutable(3);
  region_.plant_range(5, 5);
  const Forgotten kept = forget({8, 3, 8});
  ASSERT_EQ(kept.error, "");
  EXPECT_EQ(kept.receipt.rows_deleted, 0u);
  EXPECT_EQ(kept.receipt.erased_count, 0u);
  // The skipped ids come back sorted and without repeats: 8, 3, 8 gives 3, 8.
  EXPECT_EQ(kept.receipt.immutable_skipped, (std::vector<std::int64_t>{3, 8}));
  EXPECT_EQ(atom_ids(region_).size(), 3u);

  const Forgotten mixed = forget({8, 5});
  ASSERT_EQ(mixed.error, "");
  // One skipped atom does not hold back the rest: 5 is deleted while 8 is kept.
  EXPECT_EQ(mixed.receipt.rows_deleted, 1u);
  EXPECT_EQ(mixed.receipt.immutable_skipped, std::vector<std::int64_t>{8});
  EXPECT_EQ(atom_ids(region_), (std::vector<std::string>{"Integer(3)", "Integer(8)"}));

  const Forgotten forced = forget({8, 3}, true);
  ASSERT_EQ(forced.error, "");
  EXPECT_EQ(forced.receipt.rows_deleted, 2u);
  EXPECT_EQ(forced.receipt.erased_count, encrypted() ? 2u : 0u);
  // Forced atoms count as deleted, so the list of skipped ones is empty.
  EXPECT_TRUE(forced.receipt.immutable_skipped.empty());
  EXPECT_TRUE(atom_ids(region_).empty());
}

TEST_P(Forget, ACancelledForgetChangesNothing) {
  region_.plant_range(1, 2);
  auto token = std::make_shared<CancelToken>();
  // Tripped before the call, so the forget meets the cancellation from its start. The token sits
  // on the shared core, so it applies to both paths and is taken off again afterwards.
  token->trip();
  core()->set_cancel_token(token);
  EXPECT_EQ(forget({1}).error, "the operation was cancelled");
  core()->set_cancel_token(nullptr);
  EXPECT_EQ(atom_ids(region_).size(), 2u);
}

TEST_P(Forget, DeleteAtomsRemovesImmutableAtomsToo) {
  // delete_atoms is called on the engine's Memory, so the maintenance variants would merely repeat
  // the same run.
  if (std::get<1>(GetParam()) == Path::Maintenance) GTEST_SKIP() << "the engine's delete core";
  plant_immutable(4);
  region_.plant_range(5, 5);
  auto attachment = memory().attachment("notes");
  ASSERT_TRUE(attachment);
  const std::vector<std::int64_t> ids = {4, 5};
  // There is no force argument here: immutable atoms go without being asked about, so a caller
  // that wants to keep them must filter the ids first.
  auto deleted = memory().delete_atoms("notes", *attachment, ids, nullptr);
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(deleted->rows_deleted, 2u);
  EXPECT_EQ(deleted->slots_erased.size(), encrypted() ? 2u : 0u);
  EXPECT_TRUE(atom_ids(region_).empty());
}

// Refusals and leftovers that involve keys, so the region is always encrypted and the parameter
// picks just the path. Each test starts with atoms 1 to 5 planted.
class SealedForget : public ::testing::TestWithParam<Path> {
 protected:
  SealedForget() : region_(engine_.memory(), "notes", true) { region_.plant_range(1, 5); }
  Memory& memory() { return engine_.memory(); }
  const std::shared_ptr<DatabaseCore>& core() { return engine_.core(); }
  // Every atom still stored and still opening.
  void expect_untouched() {
    // Counting rows is not enough, since a key could be erased while its row stays; the fetch
    // below shows that the atoms still open.
    EXPECT_EQ(rows_of(core(), fmt::format("SELECT id FROM {}", region_.table())).size(), 5u);
    const std::vector<std::int64_t> ids = {1, 2, 3, 4, 5};
    auto fetched = memory().fetch_by_ids("notes", ids);
    ASSERT_TRUE(fetched) << fetched.error().message();
    for (const auto& atom : *fetched) EXPECT_TRUE(atom);
  }

  Result<ErasureReceipt, MemoryError> forget(std::span<const std::int64_t> ids) {
    return forget_through(GetParam(), memory(), "notes", ids, false);
  }

  EngineOnFile engine_;
  PlantedRegion region_;
};

INSTANTIATE_TEST_SUITE_P(BothPaths, SealedForget,
                         ::testing::Values(Path::Engine, Path::Maintenance),
                         [](const auto& info) {
                           return info.param == Path::Engine ? "Engine" : "Maintenance";
                         });

TEST_P(SealedForget, AnAtomHeldByACallbackStopsTheWholeForget) {
  // Declared outside the block so that the span given to the guard refers to a variable that
  // outlives it.
  const std::uint64_t held_id = 5;
  {
    const AtomUseGuard held = core()->acquire_atom_uses(std::span(&held_id, 1));
    // The held atom stands between two free ones. Atom 1 comes first and must still open
    // afterwards, so the use check has to come before any key is erased.
    const std::vector<std::int64_t> ids = {1, 5, 3};
    EXPECT_EQ(outcome(forget(ids)),
              "memory atom 5 is in use by an external callback");
  }
  expect_untouched();
}

TEST_P(SealedForget, ARowWhoseKeySlotDoesNotDecodeStopsTheWholeForget) {
  // 4294967296 is 2^32, one more than an unsigned 32-bit slot number can hold.
  run(core(), fmt::format("UPDATE {} SET key_slot = 4294967296 WHERE id = 5", region_.table()));
  const std::vector<std::int64_t> ids = {1, 5};
  EXPECT_EQ(outcome(forget(ids)), "atom 5 key_slot is out of range");
  EXPECT_EQ(rows_of(core(), fmt::format("SELECT id FROM {}", region_.table())).size(), 5u);
  // Atom 1 had a valid slot and was named before the bad row, so its key would be lost if rows
  // were decoded and erased one by one. expect_untouched() does not fit here, as it also opens
  // atom 5, whose slot is now out of range.
  const std::vector<std::int64_t> first = {1};
  auto fetched = memory().fetch_by_ids("notes", first);
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_TRUE((*fetched)[0]);
}

TEST_P(SealedForget, ARowLeftAfterItsKeyWasErasedIsForgottenToo) {
  // What an interrupted forget leaves behind: the key tombstoned, the row
  // still there. Forgetting it again finishes the job.
  region_.erase_key(2);
  const std::vector<std::int64_t> ids = {2};
  auto done = forget(ids);
  ASSERT_TRUE(done) << done.error().message();
  // Rows and keys are counted apart: this row is deleted although it adds nothing to erased_count.
  EXPECT_EQ(done->rows_deleted, 1u);
  // No key was live to erase, and the receipt claims no erasure.
  EXPECT_EQ(done->erased_count, 0u);
  EXPECT_FALSE(done->fsync);
  EXPECT_TRUE(rows_of(core(), fmt::format("SELECT id FROM {} WHERE id = 2", region_.table())).empty());
}

}  // namespace
}  // namespace orvanta::mem::test
