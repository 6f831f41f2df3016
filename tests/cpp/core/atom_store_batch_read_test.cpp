// A many-slot read of the atom key store gives each slot exactly what a read
// of that slot alone gives: the same record, or the same error, in request
// order, whether the slots are scattered, repeated, damaged, out of bounds
// or cut off by a truncated file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/atom_store_fixture.h"

namespace orvanta {
namespace {

using namespace orvanta::testing;

std::string outcome(const SlotReadResult& result) {
  if (!result) return "error: " + result.error().message();
  const KeySlotRecord& r = *result;
  return "state " + std::to_string(static_cast<int>(r.state)) + " owner " +
         std::to_string(r.owner) + " generation " + std::to_string(r.generation) + " key " +
         std::string(r.wrapped_key.begin(), r.wrapped_key.end());
}

// Each slot read through its own call, the one-slot road.
std::vector<std::string> one_by_one(AtomStoreAccess& reader, std::span<const std::uint32_t> slots) {
  std::vector<std::string> out;
  for (const std::uint32_t slot : slots) {
    auto read = reader.read_atom_slots_for_maintenance({&slot, 1});
    EXPECT_TRUE(read) << read.error().message();
    if (read) out.push_back(outcome(read->at(0)));
  }
  return out;
}

std::vector<std::string> batched(AtomStoreAccess& reader, std::span<const std::uint32_t> slots) {
  auto read = reader.read_atom_slots_for_maintenance(slots);
  EXPECT_TRUE(read) << read.error().message();
  std::vector<std::string> out;
  if (read) {
    for (const SlotReadResult& result : *read) out.push_back(outcome(result));
  }
  return out;
}

TEST_F(AtomStoreTest, batch_read_gives_each_slot_its_single_read_outcome) {
  for (std::uint64_t owner = 1; owner <= 40; ++owner) store(owner);
  ASSERT_TRUE(tombstone(5, 6, 1));  // slot 5 held owner 6 since its first reserve
  break_copy_tag(path, record_copy_offset(12, 0));
  break_copy_tag(path, record_copy_offset(12, 1));  // slot 12: no valid copy
  break_copy_tag(path, record_copy_offset(20, 0));  // slot 20: the other copy serves

  // Runs, gaps wider than a run bridges, repeats, reversed order, free
  // slots, a damaged slot inside a run and slots past the end.
  std::vector<std::uint32_t> slots = {39, 3, 4, 5, 12, 13, 20, 3, 100, 255, 256, 7000, 0};
  for (std::uint32_t s = 250; s > 30; s -= 7) slots.push_back(s);
  for (std::uint32_t s = 0; s < 256; ++s) slots.push_back(s);

  AtomStoreAccess unopened(path, kTestBinding, keys);
  for (AtomStoreAccess* reader : {&access, &unopened}) {
    const std::vector<std::string> alone = one_by_one(*reader, slots);
    EXPECT_EQ(batched(*reader, slots), alone);
    EXPECT_EQ(alone[0], outcome(KeySlotRecord{SlotState::Live, 40, 1, wrapped(40)}));
    EXPECT_NE(alone[4].find("atom slot 12: no valid copy"), std::string::npos) << alone[4];
  }

  // A file cut short under an open store: the slots still inside keep their
  // records, the cut-off ones fail as their own reads do.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(record_copy_offset(30, 1))), 0);
  const std::vector<std::string> alone = one_by_one(access, slots);
  EXPECT_EQ(batched(access, slots), alone);
  EXPECT_EQ(alone[1], outcome(KeySlotRecord{SlotState::Live, 4, 1, wrapped(4)}));
  EXPECT_EQ(alone[0].rfind("error", 0), 0u) << alone[0];
}

}  // namespace
}  // namespace orvanta
