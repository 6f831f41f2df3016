// The open-time passes over the whole atom key store: the scrub that
// finishes torn erasures and rebuilds the free list, and the listing of
// every Live slot, open or not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "core/atom_store_fixture.h"

namespace orvanta {
namespace {

using namespace orvanta::testing;

// Runs the scrub and the listing of Live slots on real store files and checks returned values as
// well as the records left on disk. This helper reduces a listing to its owners in their given
// order, so one comparison covers both content and order. Where a test changes the file under an
// open store, it takes the lock first, so that the pass itself meets the change and not a fresh
// open.
std::vector<std::uint64_t> owners_of(const std::vector<LiveAtomSlot>& live) {
  std::vector<std::uint64_t> owners;
  for (const LiveAtomSlot& slot : live) owners.push_back(slot.atom_id);
  return owners;
}

TEST_F(AtomStoreTest, live_slots_lists_live_records_in_slot_order_open_or_not) {
  AtomStoreAccess unopened(path, kTestBinding, keys);
  auto none = unopened.live_slots();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());  // no file yet
  const AtomSlotReservation one = store(11);
  const AtomSlotReservation two = store(12);
  store(13);
  // Freeing the middle one of three slots leaves a Tombstone between two Live records, which the
  // listing has to step over.
  ASSERT_TRUE(tombstone(two.slot, 12, two.generation));
  // One access has stored through the file, the other was asked while no file existed; both must
  // list the same.
  for (AtomStoreAccess* reader : {&access, &unopened}) {
    auto live = reader->live_slots();
    ASSERT_TRUE(live) << live.error().message();
    EXPECT_EQ(owners_of(*live), (std::vector<std::uint64_t>{11, 13}));
    EXPECT_EQ((*live)[0].slot, one.slot);
    EXPECT_EQ((*live)[0].generation, one.generation);
    EXPECT_LT((*live)[0].slot, (*live)[1].slot);
  }
  // The keys are right and the binding alone is off by one, yet no header copy is accepted.
  AtomStoreAccess foreign(path, kTestBinding + 1, keys);
  auto refused = foreign.live_slots();
  ASSERT_FALSE(refused);
  EXPECT_EQ(corrupt_detail(refused.error()),
            "atom key store: no valid atom-store header copy (wrong key or corrupt store) in '" +
                path + "'; put back an undamaged copy of the store");
}

TEST_F(AtomStoreTest, scrub_finishes_a_torn_erasure_and_frees_its_slot) {
  store(1);
  auto locked = access.lock_store(false);
  ASSERT_TRUE(locked);
  tear_erasure_of_slot0(path, mac(), 1, wrapped(1));
  // Counted after the tear, so the one extra free slot below is the scrub's doing.
  const std::size_t free_before = (*locked)->free_slots().size();
  ASSERT_TRUE((*locked)->scrub());
  // Both copies must end one generation past the erased Live record, which had generation 1.
  expect_copies_on_disk(path, mac(), 0, SlotState::Tombstone, 2, SlotState::Tombstone, 2);
  EXPECT_FALSE(file_contains(path, wrapped(1)));
  EXPECT_EQ((*locked)->free_slots().size(), free_before + 1);
  EXPECT_EQ((*locked)->free_slots().back(), 0u);  // the lowest is claimed next
  auto live = (*locked)->live_slots();
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->empty());
}

TEST_F(AtomStoreTest, passes_refuse_a_file_cut_below_its_slot_count) {
  store(1);
  auto locked = access.lock_store(false);
  ASSERT_TRUE(locked);
  // The file now ends behind slot 99, so slot 100 is the first one a pass cannot reach and the one
  // the error must name.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(key_slot_file_size(100))), 0);
  auto scrubbed = (*locked)->scrub();
  ASSERT_FALSE(scrubbed);
  EXPECT_EQ(corrupt_detail(scrubbed.error()), "atom slot 100 out of bounds");
  // Slot 0 is still readable, but a listing that stopped early would look complete, so the whole
  // call fails.
  auto live = (*locked)->live_slots();
  ASSERT_FALSE(live);
  EXPECT_EQ(corrupt_detail(live.error()), "atom slot 100 out of bounds");
}

}  // namespace
}  // namespace orvanta
