// Writes of the atom key store that fail or do not read back: a failed store
// leaves its slot a free Tombstone, a failed release is reported with the
// first error, a failed growth changes nothing, a failed open scrub fails the
// open.
#include <gtest/gtest.h>

#include "core/atom_store_fixture.h"
#include "core/key_slot_fault_support.h"

namespace orvanta {
namespace {

using namespace orvanta::testing;

TEST_F(AtomStoreTest, live_write_that_does_not_read_back_leaves_a_free_tombstone) {
  store(1);  // slot 0
  {
    auto hook = at_nth("key_slot.read_back", 1, [&] {
      break_copy_tag(path, record_copy_offset(1, 1));
      return std::optional<IoError>();
    });
    auto stored = access.store_atom_key(2, wrapped(2));
    ASSERT_FALSE(stored);
    EXPECT_EQ(corrupt_detail(stored.error()), "atom key store: write_live did not persist");
  }
  for (unsigned copy : {0u, 1u}) {
    auto record = record_on_disk(path, mac(), 1, copy);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, SlotState::Tombstone);
    EXPECT_EQ(record->generation, 1u);
  }
  AtomSlotReservation retry = store(2);
  EXPECT_EQ(retry.slot, 1u);
  EXPECT_EQ(retry.generation, 2u);
}

TEST_F(AtomStoreTest, failed_release_is_reported_with_the_first_error) {
  store(1);
  auto hook = always_at("key_slot.write_copy", injected_failure());
  auto stored = access.store_atom_key(2, wrapped(2));
  ASSERT_FALSE(stored);
  // The store could not be written, which is no damage: the error names it.
  EXPECT_EQ(stored.error().message(),
            "I/O error: the atom key store " + path +
                " could not be written: injected write failure; additionally failed to clean "
                "atom slot 1: I/O error: injected write failure");
}

TEST_F(AtomStoreTest, failed_growth_keeps_the_free_list_and_slot_count) {
  for (std::uint64_t atom = 1; atom <= 256; ++atom) store(atom);
  {
    auto hook = at_nth("key_slot.write_copy", 1, [] { return std::optional(injected_failure()); });
    EXPECT_FALSE(access.store_atom_key(300, wrapped(300)));
  }
  {
    auto locked = access.lock_store(false);
    ASSERT_TRUE(locked);
    EXPECT_EQ((*locked)->slot_count(), 256u);
    EXPECT_TRUE((*locked)->free_slots().empty());
  }
  // The appended but unrecorded slots are dropped before the next growth.
  AtomSlotReservation grown = store(300);
  EXPECT_EQ(grown.slot, 256u);
  EXPECT_EQ(file_size_of(path), 1024u + 512u * 1024u);
  AtomStoreAccess reopened(path, kTestBinding, keys);
  const std::uint32_t slots[] = {256, 511};
  auto records = reopened.read_atom_slots(slots);
  ASSERT_TRUE(records) << records.error().message();
  EXPECT_EQ((*records)[0].owner, 300u);
}

TEST_F(AtomStoreTest, open_scrub_that_does_not_read_back_fails_the_open) {
  AtomSlotReservation stored = store(6);
  overwrite_copy(path, record_copy_offset(stored.slot, 0), tombstone_record(mac(), 2));
  AtomStoreAccess reopened(path, kTestBinding, keys);
  {
    auto hook = at_nth("key_slot.read_back", 1, [&] {
      overwrite_copy(path, record_copy_offset(stored.slot, 1),
                     encode_record(mac(), KeySlotRecord{SlotState::Live, 6, 1, wrapped(6)}));
      return std::optional<IoError>();
    });
    auto locked = reopened.lock_store(false);
    ASSERT_FALSE(locked);
    EXPECT_EQ(corrupt_detail(locked.error()), "atom key store: open scrub of atom slot 0 did not persist");
  }
  EXPECT_TRUE(reopened.lock_store(false));  // the failed open kept nothing: retried
  EXPECT_FALSE(file_contains(path, wrapped(6)));
}

}  // namespace
}  // namespace orvanta
