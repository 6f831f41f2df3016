// Directory lookups stop at the first entry with the name's hash, treat a
// zero root and depth as no table, and never report the stale mark as count.
#include <gtest/gtest.h>

#include <vector>

#include "io/named_table_directory.h"

namespace orvanta {
namespace {

TEST(NamedTableDirectory, FirstEntryWithTheHashDecides) {
  const std::uint32_t users = named_table_hash("users");
  const std::uint32_t gone = named_table_hash("gone");
  const std::vector<NamedTableEntry> dir = {
      {3 | NamedTableEntry::kStaleMark, users, 12, 2},
      {0, gone, 0, 0},   // dropped table
      {77, gone, 40, 1},  // same hash later: never reached
  };
  EXPECT_EQ(lookup_named_table(dir, "users"), (NamedTableRoot{12, 2}));
  EXPECT_EQ(find_named_table(dir, "users"), 3u);
  EXPECT_EQ(lookup_named_table(dir, "gone"), std::nullopt);
  EXPECT_EQ(find_named_table(dir, "gone"), 0u);
  EXPECT_EQ(lookup_named_table(dir, "absent"), std::nullopt);
  EXPECT_EQ(find_named_table(dir, "absent"), std::nullopt);
  EXPECT_EQ(lookup_named_table({}, "users"), std::nullopt);
}

TEST(NamedTableDirectory, HashIsLow32BitsOfSeededXxh64) {
  // XXH64("", seed 0x7461626C) = 0xae656ac021c666d1.
  EXPECT_EQ(named_table_hash(""), 0x21c666d1u);
  EXPECT_EQ(named_table_hash("orders"), 0x6c84620cu);
}

}  // namespace
}  // namespace orvanta
