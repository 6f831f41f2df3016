// An atom key store in a fresh temporary directory, with fixed store keys.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/atom_store_access.h"
#include "core/key_slot_test_support.h"
#include "scratch_dir.h"

namespace orvanta::testing {

// Gives each test its own store file and one access object on it; tests may open further accesses
// on the same path and keys. The members are initialised in declaration order: path needs dir, and
// access needs path and keys, so their order must stay.
class AtomStoreTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::string path = dir.file("mem.db.orvanta-atomkeys");
  KeyMaterial64 keys = test_store_keys();
  AtomStoreAccess access{path, kTestBinding, keys};

  KeyView mac() const { return keys.mac_key.span(); }
  WrappedKey wrapped(std::uint64_t seed) const {
    // The seed keeps its low eight bits: owner 300 gets the same key as seed 44.
    return wrapped_test_key(keys.encryption_key.span(), static_cast<std::uint8_t>(seed));
  }
  AtomSlotReservation store(std::uint64_t owner) {
    auto stored = access.store_atom_key(owner, wrapped(owner));
    EXPECT_TRUE(stored) << stored.error().message();
    // A failed store is recorded but does not end the test; the caller goes on with a
    // value-initialised reservation.
    return stored.value_or(AtomSlotReservation{});
  }
  Result<void, StorageError> tombstone(std::uint32_t slot, std::uint64_t owner,
                                       std::uint64_t generation) {
    auto locked = access.lock_store(false);
    if (!locked) return std::unexpected(locked.error());
    return (*locked)->tombstone_slot(slot, owner, generation);
  }
};

}  // namespace orvanta::testing
