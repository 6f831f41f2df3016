// Slot reads through a descriptor kept between reads give what a fresh open
// of the path gives, whatever happened to the file in between: rewritten in
// place, replaced, removed, swapped for a link or a directory, re-permissioned
// or cut short.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/kept_read_file.h"
#include "core/key_slot_file_io.h"
#include "core/region_store_fixture.h"

namespace orvanta {
namespace {

using namespace orvanta::testing;

// Applies a series of changes to one region store file and, after each, reads its slots through a
// KeptReadFile that lives across the whole series and through a new one, expecting equal results.
// The steps depend on their order, since each starts from what the previous one left at the path.
// Records and errors are both turned into text by outcomes, so failures are compared as strictly
// as successful reads.
const KeySlotMessages kTestMessages{
    [](std::uint32_t slot) { return "slot " + std::to_string(slot) + " out of bounds"; },
    [](std::uint32_t slot) { return "slot " + std::to_string(slot) + ": no valid copy"; },
    "no valid header",
    "too small",
    "growth without header",
    "header generation overflow",
    "region key store",
    "slot",
    "region slot",
    "region"};

// Every slot's record or error, or the error of the read as a whole.
std::vector<std::string> outcomes(KeptReadFile& file, const std::string& path, KeyView mac) {
  const std::uint32_t slots[] = {0, 1, 2};
  auto read = read_slots_of_file(file, path, mac, 3, slots, kTestMessages);
  // A failure of the whole read gives one string, so it cannot equal a result with one string per
  // slot.
  if (!read) return {"read failed: " + read.error().message()};
  std::vector<std::string> out;
  for (const SlotReadResult& slot : *read) {
    // A good slot reads as state/owner/generation, so a change in any of them shows up.
    out.push_back(slot ? std::to_string(static_cast<int>(slot->state)) + "/" +
                             std::to_string(slot->owner) + "/" +
                             std::to_string(slot->generation)
                       : "error: " + slot.error().message());
  }
  return out;
}

TEST_F(RegionStoreTest, kept_descriptor_reads_what_a_fresh_open_reads) {
  fill(3);
  // Taken while the slots are still filled, so later steps can bring back the state from before
  // the erasure.
  const std::vector<std::uint8_t> before_erasure = file_bytes(path);
  const std::string copy = dir.file("copy");
  const auto put_back = [&] { write_whole_file(path, before_erasure); };
  std::atomic<std::uint64_t> lifecycle{0};
  struct Step {
    const char* change;
    std::function<void()> make;
  };
  const Step steps[] = {
      {"none", [] {}},
      {"slot erased in place", [&] { ASSERT_TRUE(access.erase_slot(1, 2, 1, lifecycle)); }},
      {"replaced by a rename",
       [&] {
         write_whole_file(copy, before_erasure);
         // The rename puts another file at the path, while a descriptor opened earlier still
         // refers to the old one.
         ASSERT_EQ(std::rename(copy.c_str(), path.c_str()), 0);
       }},
      {"copy damaged in place", [&] { flip_byte(path, record_copy_offset(0, 1) + 100); }},
      {"removed", [&] { ASSERT_EQ(::unlink(path.c_str()), 0); }},
      {"written again", put_back},
      {"a link to a copy",
       [&] {
         // The link leads to valid bytes, so only the kind of entry at the path differs from a
         // good file.
         write_whole_file(copy, before_erasure);
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::symlink(copy.c_str(), path.c_str()), 0);
       }},
      {"a directory",
       [&] {
         // Removes the link itself and leaves the copy, freeing the name for the directory.
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
       }},
      {"a file again",
       [&] {
         ASSERT_EQ(::rmdir(path.c_str()), 0);
         put_back();
       }},
      {"no permissions", [&] { ASSERT_EQ(::chmod(path.c_str(), 0), 0); }},
      {"cut short", [&] { ASSERT_EQ(::truncate(path.c_str(), record_copy_offset(1, 1)), 0); }},
  };
  // Declared outside the loop so that it carries its state from step to step; fresh starts with
  // none each time.
  KeptReadFile kept;
  for (const Step& step : steps) {
    step.make();
    KeptReadFile fresh;
    EXPECT_EQ(outcomes(kept, path, mac()), outcomes(fresh, path, mac())) << step.change;
  }
}

}  // namespace
}  // namespace orvanta
