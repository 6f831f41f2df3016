// Growth of the region key store when every slot is Live, and the repair of a
// growth that was appended but never recorded, at open and at the next growth.
#include <gtest/gtest.h>

#include "core/region_store_fixture.h"

namespace orvanta {
namespace {

using namespace orvanta::testing;

constexpr std::uint64_t kSize64 = 66560;
constexpr std::uint64_t kSize128 = 132096;

TEST_F(RegionStoreTest, full_store_grows_by_64_slots) {
  fill(64);
  auto next = access.reserve_region_slot(100, wrapped(100));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->slot, 64u);
  EXPECT_EQ(next->generation, 1u);
  EXPECT_EQ(file_size_of(path), kSize128);
  for (unsigned copy : {0u, 1u}) {
    auto header = header_on_disk(path, mac(), kRegionStoreMagic, copy);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->slot_count, 128u);
    EXPECT_EQ(header->header_generation, 2u);
  }
  RegionStoreAccess reopened(path, kTestBinding, keys);
  auto live = reopened.region_slots();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->size(), 65u);
  EXPECT_EQ(live->back().region_id, 100u);
}

TEST_F(RegionStoreTest, unrecorded_growth_is_trimmed_at_open) {
  fill(1);
  append_bytes(path, 65536, 0);
  RegionStoreAccess reopened(path, kTestBinding, keys);
  auto live = reopened.region_slots();
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_EQ(live->size(), 1u);
  EXPECT_EQ(file_size_of(path), kSize64);
}

TEST_F(RegionStoreTest, torn_header_update_falls_back_to_the_older_header) {
  fill(65);
  ASSERT_EQ(file_size_of(path), kSize128);
  // Growth interrupted while writing header copy 0; copy 1 still old.
  flip_byte(path, kHeaderMacCovered);
  overwrite_copy(path, kKeySlotCopySize,
                 encode_header(mac(), KeySlotHeader{kRegionStoreMagic, 1, kTestBinding, 64, 1}));
  RegionStoreAccess reopened(path, kTestBinding, keys);
  auto live = reopened.region_slots();
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_EQ(live->size(), 64u);
  EXPECT_EQ(file_size_of(path), kSize64);
}

TEST_F(RegionStoreTest, growth_after_stray_appended_bytes_keeps_slots_aligned) {
  fill(64);
  // What a failed append leaves while the store stays open in this engine.
  append_bytes(path, 100, 0xAB);
  auto next = access.reserve_region_slot(100, wrapped(100));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->slot, 64u);
  EXPECT_EQ(file_size_of(path), kSize128);
  RegionStoreAccess reopened(path, kTestBinding, keys);
  auto live = reopened.region_slots();
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_EQ(live->size(), 65u);
}

}  // namespace
}  // namespace orvanta
