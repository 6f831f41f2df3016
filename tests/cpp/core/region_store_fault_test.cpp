// Writes of the region key store that fail or do not read back: the operation
// reports it, a failed reservation leaves its slot key-free (Tombstone), and a
// failed clean-up is reported together with the first error.
#include <gtest/gtest.h>

#include "core/key_slot_fault_support.h"
#include "core/region_store_fixture.h"

namespace orvanta {
namespace {

using namespace orvanta::testing;

// Injects faults into the store's write and read-back steps and checks what is reported and what
// stays on disk. Hooks either return an error at a named point or alter the file there and return
// nothing, which imitates a write that seemed to succeed. Reservations that fail are cleaned to a
// Tombstone in both copies, and this helper confirms it from the raw file.
void expect_tombstone_in_both_copies(const std::string& path, KeyView mac, std::uint32_t slot,
                                     std::uint64_t generation) {
  for (unsigned copy : {0u, 1u}) {
    auto record = record_on_disk(path, mac, slot, copy);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, SlotState::Tombstone);
    EXPECT_EQ(record->generation, generation);
  }
}

TEST_F(RegionStoreTest, live_write_that_does_not_read_back_is_cleaned_to_a_tombstone) {
  ASSERT_TRUE(access.reserve_region_slot(1, wrapped(1)));  // creates the store; slot 0
  {
    auto hook = at_nth("key_slot.read_back", 1, [&] {
      // An empty optional means no I/O error is raised, so the store can notice the loss only by
      // reading its record back.
      break_copy_tag(path, record_copy_offset(1, 1));  // the Live copy just written
      return std::optional<IoError>();
    });
    auto reserved = access.reserve_region_slot(2, wrapped(2));
    ASSERT_FALSE(reserved);
    EXPECT_EQ(corrupt_detail(reserved.error()), "write_live of slot 1 did not persist");
  }
  // Slot 1 was Free at generation 0. The failed attempt uses up generation 1 as a Tombstone, so
  // the retry gets the same slot at generation 2.
  expect_tombstone_in_both_copies(path, mac(), 1, 1);
  auto retry = access.reserve_region_slot(2, wrapped(2));
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->slot, 1u);
  EXPECT_EQ(retry->generation, 2u);
}

TEST_F(RegionStoreTest, failed_live_write_returns_its_error_after_clean_up) {
  ASSERT_TRUE(access.reserve_region_slot(1, wrapped(1)));
  {
    // The fault hits the Live write and not the clean-up after it, so the caller sees the first
    // error alone.
    auto hook = at_nth("key_slot.write_copy", 1, [] { return std::optional(injected_failure()); });
    auto reserved = access.reserve_region_slot(2, wrapped(2));
    ASSERT_FALSE(reserved);
    EXPECT_EQ(reserved.error().message(), "I/O error: injected write failure");
  }
  expect_tombstone_in_both_copies(path, mac(), 1, 1);
}

TEST_F(RegionStoreTest, failed_clean_up_is_reported_with_the_first_error) {
  ASSERT_TRUE(access.reserve_region_slot(1, wrapped(1)));
  // Here the fault stays on, so the clean-up fails as well. Both errors must reach the caller,
  // since slot 1 may not be key-free.
  auto hook = always_at("key_slot.write_copy", injected_failure());
  auto reserved = access.reserve_region_slot(2, wrapped(2));
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().message(),
            "I/O error: the region key store " + path +
                " could not be written: injected write failure; additionally failed to clean "
                "region slot 1: I/O error: injected write failure");
}

TEST_F(RegionStoreTest, tombstone_that_does_not_read_back_is_reported) {
  auto reserved = access.reserve_region_slot(1, wrapped(1));
  ASSERT_TRUE(reserved);
  auto hook = at_nth("key_slot.read_back", 1, [&] {
    break_copy_tag(path, record_copy_offset(0, 1));
    return std::optional<IoError>();
  });
  std::atomic<std::uint64_t> lifecycle{0};
  auto erased = access.erase_slot(0, 1, 1, lifecycle);
  ASSERT_FALSE(erased);
  EXPECT_EQ(corrupt_detail(erased.error()), "tombstone of slot 0 did not persist");
  // The lifecycle value has moved to 2 even though the erasure reports failure; an error does not
  // imply that it is unchanged.
  EXPECT_EQ(lifecycle.load(), 2u);
}

TEST_F(RegionStoreTest, failed_open_scrub_fails_the_open_and_is_retried) {
  WrappedKey key = wrapped(7);
  ASSERT_TRUE(access.reserve_region_slot(7, key));
  tear_erasure_of_slot0(path, mac(), 7, key);
  RegionStoreAccess reopened(path, kTestBinding, keys);
  {
    auto hook = at_nth("key_slot.read_back", 1, [&] {
      // Puts the Live record with its key back into copy 0, as if the scrub had been lost.
      overwrite_copy(path, record_copy_offset(0, 0),
                     encode_record(mac(), KeySlotRecord{SlotState::Live, 7, 1, key}));
      return std::optional<IoError>();
    });
    auto listed = reopened.region_slots();
    ASSERT_FALSE(listed);
    EXPECT_EQ(corrupt_detail(listed.error()), "sibling scrub of slot 0 did not persist");
  }
  // The same object tries again: the failed open was not remembered as done, so the scrub is
  // repeated and the key disappears.
  ASSERT_TRUE(reopened.region_slots());
  EXPECT_FALSE(file_contains(path, key));
}

}  // namespace
}  // namespace orvanta
