// Verifying atoms, through Memory::verify and through the maintenance
// handle: the verdict of every kind of damage on one encrypted region,
// request order and chunking, a plaintext region, and the refusal while the
// atom key store is missing.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/key_slot_format.h"
#include "mem/atom_fixture.h"
#include "mem/lifecycle/maintenance_fetch.h"
#include "mem/lifecycle/verify.h"

namespace orvanta::mem::test {
namespace {

using sql::Value;
using V = AttestationVerdict;

// Puts the same question down one of two roads: through the opened Memory, or through a
// MemoryMaintenance built for this one call over the same core. The Result is returned unopened,
// so that a test expecting a refusal can read its error.
Result<std::vector<AtomAttestation>, MemoryError> verify_through(
    Path path, Memory& memory, std::string_view region, std::span<const std::int64_t> ids) {
  if (path == Path::Engine) return memory.verify(region, ids);
  return MemoryMaintenance(memory.core_ref()).verify(region, ids);
}

// For calls that must succeed. An error is recorded as a test failure and an empty list is
// returned, so the caller never reads a value out of a failed Result.
std::vector<AtomAttestation> verified(Memory& memory, std::string_view region,
                                      std::vector<std::int64_t> ids, Path path = Path::Engine) {
  auto done = verify_through(path, memory, region, ids);
  EXPECT_TRUE(done) << done.error().message();
  return done ? std::move(*done) : std::vector<AtomAttestation>{};
}

// The (slot, generation) of an encrypted atom's row.
std::pair<std::uint32_t, std::uint64_t> row_key(const std::shared_ptr<DatabaseCore>& core,
                                                const std::string& table, std::int64_t id) {
  auto connection = connect(core);
  auto rows = connection.query(
      fmt::format("SELECT key_slot, key_gen FROM {} WHERE id = {}", table, id));
  EXPECT_TRUE(rows && rows->rows.size() == 1);
  return {static_cast<std::uint32_t>(rows->rows[0][0].as_integer()),
          static_cast<std::uint64_t>(rows->rows[0][1].as_integer())};
}

// Runs its tests once per path over one encrypted region, "notes". The expected answers are
// written once for both, and a test branches on the parameter only where the paths differ.
class Verify : public ::testing::TestWithParam<Path> {
 protected:
  Verify() : region_(engine_.memory(), "notes", true) {}
  Memory& memory() { return engine_.memory(); }
  // This member hides the free function of the same name, so the call has to be qualified with
  // test:: to reach the four-argument one.
  std::vector<AtomAttestation> verified(std::string_view region, std::vector<std::int64_t> ids) {
    return test::verified(memory(), region, std::move(ids), GetParam());
  }
  const std::shared_ptr<DatabaseCore>& core() { return engine_.core(); }
  // The ASSERT leaves only this function, not the test that called it: a failed statement is
  // recorded and the test runs on.
  void exec(std::string_view sql, std::vector<Value> params = {}) {
    auto connection = connect(core());
    auto done = connection.execute_params(sql, params);
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }

  // Must stay declared before region_, whose constructor uses the memory of engine_; members are
  // also destroyed in reverse order, so the region goes first.
  EngineOnFile engine_;
  PlantedRegion region_;
};

INSTANTIATE_TEST_SUITE_P(BothPaths, Verify, ::testing::Values(Path::Engine, Path::Maintenance),
                         [](const auto& info) {
                           return info.param == Path::Engine ? "Engine" : "Maintenance";
                         });

TEST_P(Verify, EachKindOfDamageGetsItsVerdict) {
  region_.plant_range(1, 7);
  PlantedAtom expired;
  expired.id = 8;
  expired.text = "expired";
  // A time long past, yet atom 8 is expected to be authentic below: expiry does not hide a row
  // from verification.
  expired.expires_at = 1'000;
  region_.plant(expired);
  // Atom 20 exists, but in this region, so asking "notes" for it must give Missing, just as for
  // 99, which was never planted.
  PlantedRegion other(memory(), "other", true);
  PlantedAtom foreign;
  foreign.id = 20;
  foreign.text = "foreign";
  other.plant(foreign);
  region_.plant_range(9, 11);
  std::map<std::int64_t, std::pair<std::uint32_t, std::uint64_t>> keys;
  // Read before the damage begins, because later statements overwrite key_slot or key_gen in some
  // rows and the expected answers need the values as planted.
  for (std::int64_t id = 1; id <= 11; ++id) keys[id] = row_key(core(), region_.table(), id);
  // 9: the blob of atom 1 copied into its row; 11: a negative key
  // generation. (The schema keeps `sealed` from being NULL.)
  exec(fmt::format("UPDATE {0} SET sealed = (SELECT sealed FROM {0} WHERE id = 1) WHERE id = 9",
                   region_.table()));
  exec(fmt::format("UPDATE {} SET key_gen = -1 WHERE id = 11", region_.table()));

  // 2: one byte of its blob flipped.
  auto connection = connect(core());
  auto blob = connection.query(fmt::format("SELECT sealed FROM {} WHERE id = 2", region_.table()));
  ASSERT_TRUE(blob && blob->rows.size() == 1);
  std::vector<std::uint8_t> bytes(blob->rows[0][0].as_blob().begin(),
                                  blob->rows[0][0].as_blob().end());
  // XOR with 1 changes the byte whatever it held, where storing a constant might leave it as it
  // was.
  bytes[20] ^= 0x01;
  exec(fmt::format("UPDATE {} SET sealed = $1 WHERE id = 2", region_.table()),
       {Value::blob(std::move(bytes))});
  // 3: its key erased, its row kept.
  region_.erase_key(3);
  // Taken after the erasure: the verdict for atom 3 must carry the generation now in the slot's
  // record, not the one still standing in the row.
  const KeySlotRecord tombstone = atom_slot_record(core(), keys[3].first);
  // 4: a key_slot that does not decode.
  exec(fmt::format("UPDATE {} SET key_slot = 4294967296 WHERE id = 4", region_.table()));
  // 5: moved into the other region of the same table.
  exec(fmt::format("UPDATE {} SET region_id = {} WHERE id = 5", region_.table(), other.id()));

  // "Notes" is asked for where "notes" was planted, so the name must match regardless of case. The
  // ids are out of order, with absent ones in between, to show that answers keep the order of the
  // request.
  const std::vector<AtomAttestation> got =
      verified("Notes", {1, 2, 3, 4, 5, 6, 7, 8, 20, 99, 9, 10, 11});
  // Slot and generation are empty where the row is missing from the region or its key does not
  // decode. Atom 4 holds 4294967296, which is 2^32 and one past the largest 32-bit slot; cut to 32
  // bits it would wrongly name slot 0.
  const std::vector<AtomAttestation> expected = {
      {1, V::Authentic, true, keys[1].first, keys[1].second},
      {2, V::Tampered, true, keys[2].first, keys[2].second},
      {3, V::KeyErased, false, keys[3].first, tombstone.generation},
      {4, V::Tampered, false, std::nullopt, std::nullopt},
      {5, V::Missing, false, std::nullopt, std::nullopt},
      {6, V::Authentic, true, keys[6].first, keys[6].second},
      {7, V::Authentic, true, keys[7].first, keys[7].second},
      {8, V::Authentic, true, keys[8].first, keys[8].second},
      {20, V::Missing, false, std::nullopt, std::nullopt},
      {99, V::Missing, false, std::nullopt, std::nullopt},
      {9, V::Tampered, true, keys[9].first, keys[9].second},
      {10, V::Authentic, true, keys[10].first, keys[10].second},
      {11, V::Tampered, false, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(got, expected);
  // Erasing raises the slot's generation above the one in the row, so the kept row no longer names
  // a live key.
  EXPECT_GT(tombstone.generation, keys[3].second);
  // Verified in the region it was moved to, the row does not open under
  // that region's keys.
  EXPECT_EQ(verified("other", {5}),
            (std::vector<AtomAttestation>{{5, V::Tampered, false, keys[5].first, keys[5].second}}));
  // The spellings are pinned exactly, including that of the plaintext verdict, which no atom in
  // this test receives.
  EXPECT_EQ(verdict_text(V::Authentic), "authentic");
  EXPECT_EQ(verdict_text(V::Tampered), "tampered");
  EXPECT_EQ(verdict_text(V::KeyErased), "key_erased");
  EXPECT_EQ(verdict_text(V::Missing), "missing");
  EXPECT_EQ(verdict_text(V::PlaintextUnattested), "plaintext_unattested");
}

TEST_P(Verify, AnswersFollowTheRequestAcrossChunks) {
  region_.plant_range(1, 3);
  std::map<std::int64_t, std::pair<std::uint32_t, std::uint64_t>> keys;
  for (std::int64_t id = 1; id <= 3; ++id) keys[id] = row_key(core(), region_.table(), id);
  // The paths differ for an empty request to an unknown region: the engine succeeds with an empty
  // list, the maintenance handle gives an error.
  if (GetParam() == Path::Engine) {
    EXPECT_TRUE(verified("no such region", {}).empty());
  } else {
    // The maintenance verify resolves the region first, then reads nothing.
    EXPECT_EQ(outcome(verify_through(GetParam(), memory(), "no such region", {})),
              "region 'no such region' not found (call create_region first)");
    EXPECT_TRUE(verified("notes", {}).empty());
  }
  // An id asked for twice is answered twice; duplicates are not merged.
  EXPECT_EQ(verified("notes", {2, 2}),
            (std::vector<AtomAttestation>{{2, V::Authentic, true, keys[2].first, keys[2].second},
                                          {2, V::Authentic, true, keys[2].first, keys[2].second}}));
  // 5000 ids: the planted ones at both ends, so each chunk holds some.
  std::vector<std::int64_t> ids = {3, 1};
  // Two ids are already in the list, so the loop adds 4997, from 1000 to 5996, and the final 2
  // makes 5000. None of the added ids was planted.
  for (std::int64_t id = 1000; ids.size() < 4999; ++id) ids.push_back(id);
  ids.push_back(2);
  const std::vector<AtomAttestation> got = verified("notes", ids);
  ASSERT_EQ(got.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto key = keys.find(ids[i]);
    const AtomAttestation expected =
        key == keys.end()
            ? AtomAttestation{ids[i], V::Missing, false, std::nullopt, std::nullopt}
            : AtomAttestation{ids[i], V::Authentic, true, key->second.first, key->second.second};
    // Stops at the first mismatch, so one slip in order does not report thousands of failures.
    ASSERT_EQ(got[i], expected) << "at " << i;
  }
}

TEST_P(Verify, APlaintextRegionIsOnlyPresentOrMissing) {
  PlantedRegion plain(memory(), "plain", false);
  plain.plant_range(1, 2);
  EXPECT_EQ(verified("plain", {2, 5, 1}),
            (std::vector<AtomAttestation>{{2, V::PlaintextUnattested, false, {}, {}},
                                          {5, V::Missing, false, {}, {}},
                                          {1, V::PlaintextUnattested, false, {}, {}}}));
  auto token = std::make_shared<CancelToken>();
  // Tripped before the call, so cancellation does not depend on timing.
  token->trip();
  core()->set_cancel_token(token);
  EXPECT_EQ(outcome(verify_through(GetParam(), memory(), "plain", std::vector<std::int64_t>{1})),
            "the operation was cancelled");
  core()->set_cancel_token(nullptr);
}

TEST(VerifyWithoutKeyStore, RefusesUntilTheStoreIsPutBack) {
  // A store that is only away attests no erasure: both roads refuse, and
  // the store put back attests every atom authentic again.
  orvanta::testing::ScratchDir dir;
  const std::string path = dir.file("mem.db");
  {
    // The inner scope destroys region, memory and core before the store's file is renamed and the
    // database opened again.
    auto core = region_keys_db(path, true);
    auto memory = open_memory(core);
    PlantedRegion region(*memory, "notes", true);
    region.plant_range(1, 2);
  }
  std::filesystem::path store;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    if (entry.path().extension() == ".orvanta-atomkeys") store = entry.path();
  // Without a store found, the rename below would be given an empty path and throw.
  ASSERT_FALSE(store.empty());
  // Moved, not deleted, because the same keys must come back later in the test.
  std::filesystem::rename(store, dir.file("aside"));
  auto core = region_keys_db(path, false);
  auto memory = open_memory(core);
  ASSERT_TRUE(memory);
  const std::string missing = "the atom key store " + store.string() +
                              " is missing: no encrypted atom can be verified until the file is "
                              "put back";
  // The maintenance handle needs no attachment.
  EXPECT_EQ(outcome(verify_through(Path::Maintenance, *memory, "notes", std::vector<std::int64_t>{2, 3})), missing);
  // The engine's road needs the region attached to this Memory first; attaching has to succeed
  // even while the store is away.
  auto attached = memory->attach_existing_region("notes", mock(2), nullptr, false);
  ASSERT_TRUE(attached) << attached.error().message();
  // Atom 3 was never planted, yet the whole request is refused: no partial answer calls it
  // missing.
  EXPECT_EQ(outcome(verify_through(Path::Engine, *memory, "notes", std::vector<std::int64_t>{1, 3, 2})), missing);
  // Core and memory stay open across the rename, so the returned store must be noticed without
  // reopening.
  std::filesystem::rename(dir.file("aside"), store);
  for (const Path road : {Path::Maintenance, Path::Engine}) {
    auto verified = verify_through(road, *memory, "notes", std::vector<std::int64_t>{1, 2});
    ASSERT_TRUE(verified) << verified.error().message();
    for (const AtomAttestation& attestation : *verified)
      EXPECT_EQ(attestation.verdict, V::Authentic);
  }
}

}  // namespace
}  // namespace orvanta::mem::test
