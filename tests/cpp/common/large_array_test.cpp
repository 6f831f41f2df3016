#include "common/large_array.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

namespace orvanta {
namespace {

constexpr std::size_t kHugePageWords = (std::size_t{2} << 20) / sizeof(std::uint32_t);

LargeArray<std::uint32_t> numbered_array(std::size_t n) {
  LargeArray<std::uint32_t> a(n);
  for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<std::uint32_t>(i + 1);
  return a;
}

// The first index from which every element still holds its number, or n.
std::size_t first_kept(const LargeArray<std::uint32_t>& a) {
  std::size_t i = 0;
  while (i < a.size() && a[i] == 0) ++i;
  for (std::size_t j = i; j < a.size(); ++j) {
    if (a[j] != j + 1) return a.size();
  }
  return i;
}

TEST(LargeArray, ReleaseBeforeGivesBackWholeHugePagesOnlyAndKeepsTheRest) {
  const std::size_t n = 3 * kHugePageWords + 123;
  LargeArray<std::uint32_t> mapped = numbered_array(n);
  struct Step {
    std::size_t before;
    std::size_t kept_from;
  };
  const Step steps[] = {
      {kHugePageWords - 1, 0},                  // less than a huge page: nothing yet
      {kHugePageWords + 5, kHugePageWords},     // the first huge page
      {kHugePageWords + 9, kHugePageWords},     // no further whole page
      {3 * kHugePageWords + 1, 3 * kHugePageWords},
      {n + 1000, 3 * kHugePageWords},           // past the end: the tail page stays
  };
  for (const Step& s : steps) {
    mapped.release_before(s.before);
    EXPECT_EQ(first_kept(mapped), s.kept_from) << "release_before(" << s.before << ")";
  }
  // A small array lives on the heap and keeps everything.
  LargeArray<std::uint32_t> small = numbered_array(1000);
  small.release_before(1000);
  EXPECT_EQ(first_kept(small), 0u);
}

}  // namespace
}  // namespace orvanta
