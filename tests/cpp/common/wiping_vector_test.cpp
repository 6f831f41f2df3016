#include "common/wiping_vector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <sstream>
#include <vector>

namespace orvanta {
namespace {

// Records, for every block handed back, whether all its bytes were zero at that
// moment, before really freeing it.
struct ReleaseLog {
  std::vector<std::size_t> sizes;
  std::vector<bool> all_zero;
};
ReleaseLog* g_log = nullptr;

template <class T>
struct InspectingAllocator {
  using value_type = T;
  InspectingAllocator() = default;
  template <class U>
  InspectingAllocator(const InspectingAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(p);
    bool zero = true;
    for (std::size_t i = 0; i < n * sizeof(T); ++i) zero = zero && bytes[i] == 0;
    g_log->sizes.push_back(n);
    g_log->all_zero.push_back(zero);
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const InspectingAllocator<U>&) const {
    return true;
  }
};

using Inspected = WipingVector<float, InspectingAllocator<float>>;

TEST(WipingVector, EveryReleasedBlockHoldsZerosOverItsWholeCapacity) {
  ReleaseLog log;
  g_log = &log;
  {
    Inspected v;
    for (int i = 1; i <= 1000; ++i) v.push_back(static_cast<float>(i));  // many regrowths
    v.reserve(5000);  // capacity beyond the length is wiped too
    Inspected copy = v;
    copy = Inspected(3, 7.0f);  // assignment releases the old block
    v.shrink_to_fit();
    EXPECT_EQ(v[999], 1000.0f);
  }
  g_log = nullptr;
  ASSERT_GT(log.sizes.size(), 10u);
  EXPECT_NE(std::find(log.sizes.begin(), log.sizes.end(), 5000u), log.sizes.end());
  for (std::size_t i = 0; i < log.all_zero.size(); ++i) {
    EXPECT_TRUE(log.all_zero[i]) << "block " << i << " of " << log.sizes[i] << " floats";
  }
}

TEST(WipingVector, BehavesAsAVectorOfItsElements) {
  WipingVector<std::uint64_t> words(4, 9);
  words.insert(words.begin() + 1, 3);
  WipingVector<std::uint64_t> moved = std::move(words);
  EXPECT_EQ(moved, (WipingVector<std::uint64_t>{9, 3, 9, 9, 9}));
  // The unqualified erase functions (the annotated vector's own under the
  // address checker) and a build from elements read one at a time.
  EXPECT_EQ(erase(moved, 9u), 4u);
  EXPECT_EQ(moved, (WipingVector<std::uint64_t>{3}));
  std::istringstream in("5 6 7 8");
  WipingVector<std::uint64_t> read{std::istream_iterator<std::uint64_t>(in), std::istream_iterator<std::uint64_t>()};
  EXPECT_EQ(erase_if(read, [](std::uint64_t v) { return v % 2 == 0; }), 2u);
  EXPECT_EQ(read, (WipingVector<std::uint64_t>{5, 7}));
  EXPECT_LT(moved, read);
}

}  // namespace
}  // namespace orvanta
