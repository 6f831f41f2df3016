// The atom key store's file epoch stays put across the engine's own writes
// and moves when the file is found otherwise: removed, replaced or resized
// from outside, also when an own write came after the outside change before
// anyone asked.
#include <gtest/gtest.h>
#include <fmt/core.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include "core/atom_store_fixture.h"

namespace orvanta {
namespace {

using namespace orvanta::testing;

TEST_F(AtomStoreTest, file_epoch_stays_across_own_writes) {
  const std::uint64_t before_any = access.file_epoch();
  store(1);
  const AtomSlotReservation two = store(2);
  EXPECT_EQ(access.file_epoch(), before_any);
  std::atomic<std::uint64_t> lifecycle{0};
  const AtomSlotRef item{2, two.slot, two.generation};
  ASSERT_TRUE(access.erase_slots(std::span(&item, 1), lifecycle));
  ASSERT_TRUE(tombstone(0, 1, 1));
  ASSERT_TRUE(access.scrub());
  for (int owner = 3; owner < 300; ++owner) store(owner);  // grows the file
  EXPECT_EQ(access.file_epoch(), before_any);
}

TEST_F(AtomStoreTest, file_epoch_moves_when_the_file_changes_from_outside) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
  };
  const Case cases[] = {
      {"removed", [](const std::string& path) { std::filesystem::remove(path); }},
      {"replaced",
       [](const std::string& path) {
         std::filesystem::copy_file(path, path + ".copy");
         std::filesystem::rename(path + ".copy", path);
       }},
      {"resized",
       [](const std::string& path) {
         ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(std::filesystem::file_size(path) + 1)),
                   0);
       }},
  };
  for (const Case& c : cases) {
    for (bool own_write_between : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, own write between: {}", c.what, own_write_between));
      const std::string at = dir.file(fmt::format("{}{}.atomkeys", c.what, own_write_between));
      AtomStoreAccess store_at(at, kTestBinding, keys);
      ASSERT_TRUE(store_at.store_atom_key(1, wrapped(1)));
      const std::uint64_t before = store_at.file_epoch();
      c.change(at);
      if (own_write_between) (void)store_at.store_atom_key(2, wrapped(2));
      EXPECT_NE(store_at.file_epoch(), before);
    }
  }
}

}  // namespace
}  // namespace orvanta
