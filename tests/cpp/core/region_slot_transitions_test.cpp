// Life of a region key slot: reserve, erase to a Tombstone, reuse at the next
// generation, with both record copies checked on disk after every step, and
// the erased wrapped key gone from the file.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/region_store_fixture.h"

namespace orvanta {
namespace {

using namespace orvanta::testing;

// Walks region key slots through reservation, erasure and reuse, reading the record copies
// straight from disk as well as asking the store. Generations tie the steps together: a
// reservation makes a slot Live one above its previous generation, and an erasure leaves a
// Tombstone one above the Live one. The steps of this table share one store and depend on their
// order. Later tests cover the layout of a new file, removal of erased keys, clean-up at open,
// exhausted generations and parallel reservations.
TEST_F(RegionStoreTest, slot_transitions_keep_both_copies_in_step) {
  enum Op { Reserve, Tombstone };
  struct Step {
    const char* what;
    Op op;
    std::uint32_t slot;  // slot reserved (expected) or tombstoned
    std::uint64_t region;
    // An erasure names the generation of the key it means to forget, so a late request cannot
    // destroy a newer key in a reused slot.
    std::uint64_t generation;  // generation returned by reserve, or expected by tombstone
    const char* error;         // RegionStoreCorrupt detail, or nullptr for success
    SlotState state0;          // both copies of `slot` afterwards
    std::uint64_t gen0;
    SlotState state1;
    std::uint64_t gen1;
  };
  using S = SlotState;
  // Slot 0 runs through 0 Free, 1 Live, 2 Tombstone, 3 Live, 4 Tombstone, 5 Live. Erasing with
  // generation 3 expects a Tombstone at 4, so repeating it succeeds; erasing with 4 would need one
  // at 5 and is refused. A reservation writes copy 1 and leaves copy 0 at the earlier state, which
  // holds no key.
  const Step steps[] = {
      {"first reservation takes slot 0; Live goes into copy 1", Reserve, 0, 7, 1, nullptr, S::Free,
       0, S::Live, 1},
      {"erase overwrites both copies", Tombstone, 0, 7, 1, nullptr, S::Tombstone, 2, S::Tombstone,
       2},
      {"slot 0 is reused at the next generation", Reserve, 0, 8, 3, nullptr, S::Tombstone, 2,
       S::Live, 3},
      {"next region takes slot 1", Reserve, 1, 9, 1, nullptr, S::Free, 0, S::Live, 1},
      {"erase the reused slot", Tombstone, 0, 8, 3, nullptr, S::Tombstone, 4, S::Tombstone, 4},
      {"erasing again with the same generation only scrubs", Tombstone, 0, 8, 3, nullptr,
       S::Tombstone, 4, S::Tombstone, 4},
      {"expected generation equal to the tombstone's", Tombstone, 0, 8, 4,
       "region slot 0 is tombstoned at gen 4 before 5", S::Tombstone, 4, S::Tombstone, 4},
      {"another region's key is refused", Tombstone, 1, 10, 1, "slot 1 holds region 9 not 10",
       S::Free, 0, S::Live, 1},
      {"another generation is refused", Tombstone, 1, 9, 5, "slot 1 holds region 9 at gen 1 not 5",
       S::Free, 0, S::Live, 1},
      {"a Free slot holds nothing to forget", Tombstone, 2, 9, 0,
       "forget of slot 2 which holds no live key", S::Free, 0, S::Free, 0},
      {"the lowest usable slot wins", Reserve, 0, 11, 5, nullptr, S::Tombstone, 4, S::Live, 5},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.op == Reserve) {
      auto reserved = access.reserve_region_slot(step.region, wrapped(step.region));
      ASSERT_TRUE(reserved) << reserved.error().message();
      EXPECT_EQ(reserved->slot, step.slot);
      EXPECT_EQ(reserved->generation, step.generation);
    } else {
      std::atomic<std::uint64_t> lifecycle{0};
      auto erased = access.erase_slot(step.slot, step.region, step.generation, lifecycle);
      expect_outcome(erased, step.error);
    }
    // Runs after refused steps too, where the expected values equal those from before the step.
    expect_copies_on_disk(path, mac(), step.slot, step.state0, step.gen0, step.state1, step.gen1);
  }
  // Refused and repeated erasures have left two Live slots, listed in slot order: region 11 in
  // slot 0, then region 9 in slot 1.
  auto live = access.region_slots();
  ASSERT_TRUE(live);
  ASSERT_EQ(live->size(), 2u);
  EXPECT_EQ((*live)[0].region_id, 11u);
  EXPECT_EQ((*live)[0].generation, 5u);
  EXPECT_EQ((*live)[1].region_id, 9u);
  EXPECT_EQ((*live)[1].slot, 1u);
}

TEST_F(RegionStoreTest, first_reservation_creates_a_64_slot_private_file) {
  auto reserved = access.reserve_region_slot(1, wrapped(1));
  ASSERT_TRUE(reserved);
  // 1024 header bytes plus 64 slots of 1024 bytes each: 1024 + 65536 = 66560.
  EXPECT_EQ(file_size_of(path), 66560u);
  EXPECT_EQ(permission_bits_of(path), 0600u);
  for (unsigned copy : {0u, 1u}) {
    auto header = header_on_disk(path, mac(), kRegionStoreMagic, copy);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->slot_count, 64u);
    EXPECT_EQ(header->header_generation, 1u);
  }
}

TEST_F(RegionStoreTest, erased_key_is_gone_from_the_file_and_unreadable) {
  WrappedKey key = wrapped(0x5A);
  auto reserved = access.reserve_region_slot(3, key);
  ASSERT_TRUE(reserved);
  // Proves that the search finds the key while it is stored; without this, the negative search
  // after the erasure would show nothing.
  ASSERT_TRUE(file_contains(path, key));
  auto record = access.read_region_slot(reserved->slot);
  ASSERT_TRUE(record);
  ASSERT_TRUE(access.unwrap_region_key(record->wrapped_key));

  std::atomic<std::uint64_t> lifecycle{0};
  ASSERT_TRUE(access.erase_slot(reserved->slot, 3, reserved->generation, lifecycle));
  EXPECT_FALSE(file_contains(path, key));
  record = access.read_region_slot(reserved->slot);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, SlotState::Tombstone);
  EXPECT_EQ(record->wrapped_key, WrappedKey{});
  auto unwrapped = access.unwrap_region_key(record->wrapped_key);
  ASSERT_FALSE(unwrapped);
  EXPECT_TRUE(unwrapped.error().is<StorageError::KeyUnwrapFailed>());
}

TEST_F(RegionStoreTest, open_scrubs_a_live_copy_left_behind_a_tombstone) {
  WrappedKey key = wrapped(0x33);
  ASSERT_TRUE(access.reserve_region_slot(4, key));
  // An erasure torn after its first write: the current copy is a Tombstone,
  // the other still holds the Live record with the wrapped key.
  tear_erasure_of_slot0(path, mac(), 4, key);
  ASSERT_TRUE(file_contains(path, key));

  RegionStoreAccess reopened(path, kTestBinding, keys);
  // The first operation opens the store, and that open scrubs the leftover copy. Merely
  // constructing the access object is not what the test relies on.
  ASSERT_TRUE(reopened.region_slots());
  EXPECT_FALSE(file_contains(path, key));
  auto copy0 = record_on_disk(path, mac(), 0, 0);
  ASSERT_TRUE(copy0);
  EXPECT_EQ(copy0->state, SlotState::Tombstone);
  // The key was Live at generation 1, so its Tombstone carries 2, and the scrubbed copy must
  // match.
  EXPECT_EQ(copy0->generation, 2u);
}

TEST_F(RegionStoreTest, slot_at_the_binding_range_limit_is_never_reused) {
  ASSERT_TRUE(access.reserve_region_slot(1, wrapped(1)));
  // Both copies get 2^63 - 1, the largest signed 64-bit value. The next generation would pass the
  // limit, so the slot is skipped for good and slot 1 starts at generation 1.
  overwrite_copy(path, record_copy_offset(0, 0), tombstone_record(mac(), 9223372036854775807ULL));
  overwrite_copy(path, record_copy_offset(0, 1), tombstone_record(mac(), 9223372036854775807ULL));
  // Opened anew: an open engine would refuse a file written behind it.
  RegionStoreAccess reopened(path, kTestBinding, keys);
  auto next = reopened.reserve_region_slot(2, wrapped(2));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->slot, 1u);
  EXPECT_EQ(next->generation, 1u);
}

TEST_F(RegionStoreTest, concurrent_reservations_take_distinct_slots) {
  std::vector<std::thread> threads;
  // One list per thread, sized before the threads start, so each thread appends to its own list
  // without a lock.
  std::vector<std::vector<std::uint32_t>> taken(4);
  for (std::uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < 10; ++i) {
        auto reserved =
            access.reserve_region_slot(t * 100 + i, wrapped(static_cast<std::uint8_t>(i)));
        // A failed reservation is not asserted here; it shows up below as a missing slot.
        if (reserved) taken[t].push_back(reserved->slot);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::uint32_t> slots;
  for (const auto& list : taken) slots.insert(list.begin(), list.end());
  // Four threads with ten reservations each give 40. A slot handed out twice would shrink the set,
  // and a highest slot of 39 shows that 0 to 39 were filled without gaps.
  EXPECT_EQ(slots.size(), 40u);
  EXPECT_EQ(*slots.rbegin(), 39u);
}

}  // namespace
}  // namespace orvanta
