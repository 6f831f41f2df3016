// The page key search, with and without bounds, against std::lower_bound: every key present and every
// key between, before and after them, over key sets shaped to steer the
// position guess well (dense integer ids), badly (clustered, skewed) and not
// at all (equal leading words, empty and prefix keys).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "page/key_order.h"
#include "page/key_search.h"

namespace orvanta {
namespace {

using Key = std::vector<std::uint8_t>;

Key big_endian(std::uint64_t v, std::size_t prefix_bytes = 0) {
  Key k(prefix_bytes, 0x42);
  for (int shift = 56; shift >= 0; shift -= 8) k.push_back(static_cast<std::uint8_t>(v >> shift));
  return k;
}

void expect_lower_bound(const std::vector<Key>& sorted, const Key& probe, const std::string& set) {
  const auto key_at = [&](std::size_t i) { return std::span<const std::uint8_t>(sorted[i]); };
  const auto compare = [](std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return page::compare_keys(a, b);
  };
  const page::KeySearch got = page::search_sorted_keys(sorted.size(), probe, key_at, compare);
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), probe, [](const Key& a, const Key& b) {
    return page::key_less(a, b);
  });
  const auto want = static_cast<std::size_t>(it - sorted.begin());
  const bool present = it != sorted.end() && *it == probe;
  ASSERT_EQ(got.index, want) << set;
  ASSERT_EQ(got.found, present) << set;
  // Bounds only steer the guess: tight ones (the separators a leaf would
  // have), loose ones, ones that hold no key, empty ones.
  if (sorted.empty()) return;
  Key past_last = sorted.back();
  past_last.push_back(0);
  const std::vector<std::pair<Key, Key>> bounds{{sorted.front(), past_last},
                                                {Key{0x00}, Key(9, 0xff)},
                                                {Key(9, 0xf0), Key(9, 0xff)},
                                                {Key{0x01}, Key{0x02}},
                                                {{}, past_last},
                                                {sorted.front(), {}}};
  for (const auto& [low, high] : bounds) {
    const page::KeySearch within = page::search_sorted_keys_within(sorted.size(), probe, low, high, key_at, compare);
    ASSERT_EQ(within.index, want) << set << " within bounds";
    ASSERT_EQ(within.found, present) << set << " within bounds";
  }
}

TEST(KeySearch, AgreesWithLowerBoundOnEveryShapeOfKeys) {
  std::mt19937_64 rng(7);
  std::vector<std::pair<std::string, std::set<Key>>> sets;
  for (std::size_t n : {1, 2, 7, 8, 9, 40, 300}) {
    std::set<Key> dense, sparse, skewed, clustered, same_word, texts;
    for (std::size_t i = 0; i < n; ++i) {
      dense.insert(big_endian(1000 + 2 * i, 1));
      sparse.insert(big_endian(rng()));
      skewed.insert(big_endian(i < n / 2 ? i : (std::uint64_t{1} << 60) + i * 1000003));
      clustered.insert(big_endian(i % 3 == 0 ? i : 1'000'000'000 + i));
      Key same(12, 0x11);  // first twelve bytes alike, then the differing ones
      same.push_back(static_cast<std::uint8_t>(i));
      same.push_back(static_cast<std::uint8_t>(i >> 8));
      same_word.insert(same);
      Key text;
      for (std::size_t len = rng() % 5; len > 0; --len) text.push_back(static_cast<std::uint8_t>('a' + rng() % 3));
      texts.insert(text);
    }
    for (auto& [name, keys] : std::vector<std::pair<std::string, std::set<Key>>>{
             {"dense", dense}, {"sparse", sparse}, {"skewed", skewed}, {"clustered", clustered},
             {"same leading word", same_word}, {"short texts with prefixes", texts}}) {
      sets.emplace_back(name + " n=" + std::to_string(keys.size()), keys);
    }
  }
  for (const auto& [name, keys] : sets) {
    const std::vector<Key> sorted(keys.begin(), keys.end());
    std::vector<Key> probes(sorted.begin(), sorted.end());
    probes.push_back({});
    probes.push_back(Key(20, 0xff));
    for (const Key& k : sorted) {
      Key longer = k;
      longer.push_back(0);
      probes.push_back(longer);  // just after k
      if (!k.empty()) {
        Key shorter(k.begin(), k.end() - 1);
        probes.push_back(shorter);  // a prefix: before k
        Key lower = k;
        if (lower.back() > 0) {
          --lower.back();
          probes.push_back(lower);
        }
      }
    }
    for (const Key& probe : probes) expect_lower_bound(sorted, probe, name);
  }
}

}  // namespace
}  // namespace orvanta
