// Life of atom key slots: store, erase to a Tombstone, reuse in free-list
// order at the next generation, with both copies checked on disk; growth when
// the slots run out; the refusals of erasing the wrong key.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/atom_store_fixture.h"

namespace orvanta {
namespace {

using namespace orvanta::testing;

// The rows run in order against one store, so each row's expected slot and generation follow from
// the rows above it, and moving or inserting a row changes what the later ones must expect. A
// slot's generation rises by one at each change of state: slot 2 goes Live 1, Tombstone 2, Live 3,
// Tombstone 4.
TEST_F(AtomStoreTest, slot_transitions_keep_both_copies_in_step) {
  enum Op { Store, Tombstone };
  struct Step {
    const char* what;
    Op op;
    std::uint32_t slot;  // slot stored into (expected) or tombstoned
    std::uint64_t atom;
    std::uint64_t generation;  // generation returned by store, or expected by tombstone
    const char* error;         // RegionStoreCorrupt detail, or nullptr for success
    // What copy 0 and copy 1 of the slot hold after the step. A store changes copy 1 alone and
    // leaves copy 0 at the state before it (Tombstone 2 beside Live 3), while an erasure brings
    // both copies to the same Tombstone.
    SlotState state0;
    std::uint64_t gen0;
    SlotState state1;
    std::uint64_t gen1;
  };
  using S = SlotState;
  // An erasure aims at the expected generation plus one. Expecting 3 aims at 4, which slot 2
  // already has, so repeating it succeeds and changes nothing; expecting 4 aims at 5 and is
  // refused.
  const Step steps[] = {
      {"first key lands in slot 0", Store, 0, 100, 1, nullptr, S::Free, 0, S::Live, 1},
      {"second key in slot 1", Store, 1, 101, 1, nullptr, S::Free, 0, S::Live, 1},
      {"third key in slot 2", Store, 2, 102, 1, nullptr, S::Free, 0, S::Live, 1},
      {"erase slot 0", Tombstone, 0, 100, 1, nullptr, S::Tombstone, 2, S::Tombstone, 2},
      {"erase slot 2", Tombstone, 2, 102, 1, nullptr, S::Tombstone, 2, S::Tombstone, 2},
      {"the slot given back last is claimed first", Store, 2, 103, 3, nullptr, S::Tombstone, 2,
       S::Live, 3},
      {"then the one before", Store, 0, 104, 3, nullptr, S::Tombstone, 2, S::Live, 3},
      {"then the lowest never used", Store, 3, 105, 1, nullptr, S::Free, 0, S::Live, 1},
      {"erase slot 2 again", Tombstone, 2, 103, 3, nullptr, S::Tombstone, 4, S::Tombstone, 4},
      {"erasing with the same generation only scrubs", Tombstone, 2, 103, 3, nullptr, S::Tombstone,
       4, S::Tombstone, 4},
      {"expected generation equal to the tombstone's", Tombstone, 2, 103, 4,
       "atom slot 2 is tombstoned at gen 4 before 5", S::Tombstone, 4, S::Tombstone, 4},
      {"another atom's key is refused", Tombstone, 1, 999, 1, "atom slot 1 holds atom 101 not 999",
       S::Free, 0, S::Live, 1},
      {"another generation is refused", Tombstone, 1, 101, 7,
       "atom slot 1 holds atom 101 at gen 1 not 7", S::Free, 0, S::Live, 1},
      {"a Free slot holds nothing to forget", Tombstone, 9, 1, 0,
       "atom key store: forget of atom slot 9 which holds no live key", S::Free, 0, S::Free, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.op == Store) {
      AtomSlotReservation stored = store(step.atom);
      EXPECT_EQ(stored.slot, step.slot);
      EXPECT_EQ(stored.generation, step.generation);
    } else {
      auto erased = tombstone(step.slot, step.atom, step.generation);
      expect_outcome(erased, step.error);
    }
    // Checked after refused steps too, so a refusal that had still altered a copy would fail here.
    expect_copies_on_disk(path, mac(), step.slot, step.state0, step.gen0, step.state1, step.gen1);
  }
}

TEST_F(AtomStoreTest, first_key_creates_a_256_slot_private_file) {
  store(1);
  // 1024 bytes ahead of the slots, then 256 slots of 1024 bytes each: 1024 + 262144 = 263168.
  EXPECT_EQ(file_size_of(path), 263168u);
  EXPECT_EQ(permission_bits_of(path), 0600u);
  auto header = header_on_disk(path, mac(), kAtomStoreMagic, 1);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->slot_count, 256u);
  EXPECT_EQ(header->header_generation, 1u);
}

TEST_F(AtomStoreTest, erased_key_is_gone_from_the_file_and_unreadable) {
  AtomSlotReservation stored = store(0x44);
  // Proves that the search finds the wrapped key while it is live; without this, its absence after
  // the erasure would prove nothing.
  ASSERT_TRUE(file_contains(path, wrapped(0x44)));
  ASSERT_TRUE(tombstone(stored.slot, 0x44, stored.generation));
  EXPECT_FALSE(file_contains(path, wrapped(0x44)));
  const std::uint32_t slots[] = {stored.slot};
  // The strict read accepts a tombstoned slot: it returns the record with a blank key instead of
  // an error.
  auto records = access.read_atom_slots(slots);
  ASSERT_TRUE(records);
  EXPECT_EQ((*records)[0].state, SlotState::Tombstone);
  EXPECT_EQ((*records)[0].wrapped_key, WrappedKey{});
}

TEST_F(AtomStoreTest, the_257th_key_grows_the_store_to_512_slots) {
  // Slots count from 0, so atoms 1 to 256 fill slots 0 to 255 and atom 257 is the first to find no
  // room.
  for (std::uint64_t atom = 1; atom <= 256; ++atom) store(atom);
  AtomSlotReservation grown = store(257);
  EXPECT_EQ(grown.slot, 256u);
  EXPECT_EQ(grown.generation, 1u);
  EXPECT_EQ(file_size_of(path), 1024u + 512u * 1024u);
  // Growth must leave both header copies at the same slot count and generation, so that either one
  // describes the grown file.
  for (unsigned copy : {0u, 1u}) {
    auto header = header_on_disk(path, mac(), kAtomStoreMagic, copy);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->slot_count, 512u);
    EXPECT_EQ(header->header_generation, 2u);
  }
  EXPECT_EQ(store(258).slot, 257u);
  // Reopened, the lowest free slot is claimed first again.
  AtomStoreAccess reopened(path, kTestBinding, keys);
  auto locked = reopened.lock_store(false);
  ASSERT_TRUE(locked);
  EXPECT_EQ((*locked)->slot_count(), 512u);
  // 512 slots less the 258 in use leaves 254. Slots are claimed from the back of the list, so its
  // last entry, 258, is the next one handed out.
  EXPECT_EQ((*locked)->free_slots().size(), 254u);
  EXPECT_EQ((*locked)->free_slots().back(), 258u);
}

TEST_F(AtomStoreTest, slot_at_the_binding_range_limit_is_never_put_on_the_free_list) {
  store(1);
  // The generation is 2^63 - 1, the largest a signed 64-bit integer holds. Both copies get it, so
  // no copy with a lower generation is left for the slot.
  overwrite_copy(path, record_copy_offset(1, 0), tombstone_record(mac(), 9223372036854775807ULL));
  overwrite_copy(path, record_copy_offset(1, 1), tombstone_record(mac(), 9223372036854775807ULL));
  AtomStoreAccess reopened(path, kTestBinding, keys);
  auto stored = reopened.store_atom_key(2, wrapped(2));
  ASSERT_TRUE(stored);
  // Slot 1 is a lower-numbered Tombstone, yet it is passed over.
  EXPECT_EQ(stored->slot, 2u);
  auto locked = reopened.lock_store(false);
  ASSERT_TRUE(locked);
  const auto& free = (*locked)->free_slots();
  EXPECT_EQ(std::count(free.begin(), free.end(), 1u), 0);
  (*locked)->push_free_slot(1, 9223372036854775807ULL);
  (*locked)->push_free_slot(3, 0);  // listed already
  // The explicit push of slot 1 at the limit must be ignored as well. Slot 3 was on the list from
  // the open, since only slots 0 and 2 hold keys, and pushing it again must not list it twice, or
  // two stores could be given the same slot.
  EXPECT_EQ(std::count(free.begin(), free.end(), 1u), 0);
  EXPECT_EQ(std::count(free.begin(), free.end(), 3u), 1);
}

TEST_F(AtomStoreTest, open_scrubs_live_copies_left_behind_tombstones) {
  store(1);
  store(2);
  store(3);
  store(4);
  store(5);
  AtomSlotReservation fifth = store(6);  // slot 5
  ASSERT_EQ(fifth.slot, 5u);
  // An erasure torn after its first write: copy 0 a Tombstone, copy 1 still Live.
  overwrite_copy(path, record_copy_offset(5, 0), tombstone_record(mac(), 2));
  ASSERT_TRUE(file_contains(path, wrapped(6)));
  AtomStoreAccess reopened(path, kTestBinding, keys);
  // Nothing but taking the lock on a fresh handle comes between the torn state and the checks, so
  // the scrub has to happen there.
  auto locked = reopened.lock_store(false);
  ASSERT_TRUE(locked) << locked.error().message();
  EXPECT_FALSE(file_contains(path, wrapped(6)));
  auto sibling = record_on_disk(path, mac(), 5, 1);
  ASSERT_TRUE(sibling);
  EXPECT_EQ(sibling->state, SlotState::Tombstone);
  // Once scrubbed, the slot is free again, and as the lowest free one (0 to 4 are Live) it is next
  // to be claimed.
  EXPECT_EQ((*locked)->free_slots().back(), 5u);
}

TEST_F(AtomStoreTest, concurrent_stores_take_distinct_slots) {
  std::vector<std::thread> threads;
  // Each thread appends to its own list, so only the store itself is under contention.
  std::vector<std::vector<std::uint32_t>> taken(4);
  for (std::uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < 10; ++i) {
        auto stored = access.store_atom_key(t * 100 + i, wrapped(i));
        // A failed store is not reported here; it shows up below as fewer than 40 slots.
        if (stored) taken[t].push_back(stored->slot);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::uint32_t> slots;
  for (const auto& list : taken) slots.insert(list.begin(), list.end());
  EXPECT_EQ(slots.size(), 40u);
  // 40 distinct slots with 39 as the highest are exactly 0 to 39, so no slot was skipped either.
  EXPECT_EQ(*slots.rbegin(), 39u);
}

}  // namespace
}  // namespace orvanta
