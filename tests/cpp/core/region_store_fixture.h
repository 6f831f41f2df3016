// A region key store in a fresh temporary directory, with fixed store keys.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/key_slot_test_support.h"
#include "core/region_store_access.h"
#include "scratch_dir.h"

namespace orvanta::testing {

class RegionStoreTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::string path = dir.file("mem.db.orvanta-regions");
  KeyMaterial64 keys = test_store_keys();
  RegionStoreAccess access{path, kTestBinding, keys};

  KeyView mac() const { return keys.mac_key.span(); }
  WrappedKey wrapped(std::uint8_t seed) const {
    return wrapped_test_key(keys.encryption_key.span(), seed);
  }
  // Reserves `count` slots for regions 1..count.
  void fill(std::uint32_t count) {
    for (std::uint32_t i = 1; i <= count; ++i)
      ASSERT_TRUE(access.reserve_region_slot(i, wrapped(static_cast<std::uint8_t>(i))));
  }
};

}  // namespace orvanta::testing
