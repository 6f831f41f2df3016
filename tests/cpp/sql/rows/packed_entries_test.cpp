// Packed index-build entries: bytes kept as given across blocks and clears,
// and the key order against a plain sort of byte strings.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "sql/rows/packed_entries.h"

namespace orvanta::sql {
namespace {

PackedEntries::Bytes packed_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string packed_text(PackedEntries::Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The keys in the order key_order gives.
std::vector<std::string> packed_key_order(const PackedEntries& entries) {
  std::vector<std::string> out;
  for (std::size_t i : entries.key_order()) out.push_back(packed_text(entries[i].key));
  return out;
}

TEST(PackedEntries, key_order_is_byte_order_with_a_prefix_first) {
  using namespace std::string_literals;
  const std::vector<std::vector<std::string>> cases = {
      {"b", "a", "c"},
      {"a", "b", "c"},                                         // already in order
      {"abc\0\0\0\0\0x"s, "abc"s, "abc\0\0\0\0\0"s, "ab"s},    // zero padding ties the first eight bytes
      {"\xff\x01"s, "\x7f"s, ""s, "\x80\x00"s},                // high bytes, the empty key
      {"samekey1_b", "samekey1_a", "samekey1", "samekey0zz"},  // first words equal
  };
  for (const auto& keys : cases) {
    PackedEntries entries;
    for (const std::string& k : keys) entries.append(packed_bytes(k), packed_bytes("v" + k));
    std::vector<std::string> expected = keys;
    std::sort(expected.begin(), expected.end());  // std::string compares as unsigned bytes
    EXPECT_EQ(packed_key_order(entries), expected);
  }
}

TEST(PackedEntries, bytes_survive_block_boundaries_long_entries_and_clear) {
  std::mt19937 random(7);
  PackedEntries entries;
  for (int round = 0; round < 2; ++round) {
    std::vector<std::pair<std::string, std::string>> kept;
    for (int i = 0; i < 30000; ++i) {
      std::string key(1 + random() % 40, 'k');
      for (char& c : key) c = static_cast<char>(random());
      // Now and then an entry longer than a quarter block.
      std::string value(i % 5000 == 1 ? PackedEntries::kBlockBytes : random() % 12, 'v');
      entries.append(packed_bytes(key), packed_bytes(value));
      kept.emplace_back(std::move(key), std::move(value));
    }
    ASSERT_EQ(entries.size(), kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
      ASSERT_EQ(packed_text(entries[i].key), kept[i].first);
      ASSERT_EQ(packed_text(entries[i].value), kept[i].second);
    }
    std::vector<std::string> expected;
    for (const auto& [key, value] : kept) expected.push_back(key);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(packed_key_order(entries), expected);
    const std::size_t held = entries.held_bytes();
    EXPECT_GE(held, 30000 * PackedEntries::kEntryOverhead + 6 * PackedEntries::kBlockBytes);
    entries.clear();  // the list keeps its room
    EXPECT_TRUE(entries.empty());
    EXPECT_LE(entries.held_bytes(), held - 6 * PackedEntries::kBlockBytes);
  }
}

}  // namespace
}  // namespace orvanta::sql
