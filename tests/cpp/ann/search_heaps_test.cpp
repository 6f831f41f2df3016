#include "ann/search_heaps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

namespace orvanta::ann::detail {
namespace {

// The searches keep the candidates that survive a full heap in the heap's
// storage order, so the heaps must leave exactly the layout of std::push_heap
// and std::pop_heap: these tests replay random streams (with many equal keys,
// as duplicate points give) on both and compare the arrays after every step.

struct Stream {
  std::size_t capacity;
  std::uint32_t key_range;  // small ranges force many ties
  std::size_t length;
};

constexpr Stream kStreams[] = {
    {1, 4, 200}, {2, 3, 200}, {3, 50, 300}, {7, 5, 500}, {8, 1000, 500}, {64, 20, 3000}, {384, 100000, 5000},
};

TEST(SearchHeaps, KeyHeapKeepsTheStandardHeapLayout) {
  std::mt19937 rng(7);
  for (const Stream& s : kStreams) {
    KeyHeap heap(s.capacity);
    std::vector<PackedKeyId> expected;
    for (std::size_t step = 0; step < s.length; ++step) {
      const std::uint32_t key = static_cast<std::uint32_t>(rng() % s.key_range);
      const std::uint32_t id = static_cast<std::uint32_t>(step);
      bool taken = false;
      if (expected.size() < s.capacity) {
        expected.push_back(pack_key_id(key, id));
        std::push_heap(expected.begin(), expected.end());
        taken = true;
      } else if (key < packed_key(expected.front())) {
        std::pop_heap(expected.begin(), expected.end());
        expected.back() = pack_key_id(key, id);
        std::push_heap(expected.begin(), expected.end());
        taken = true;
      }
      ASSERT_EQ(heap.offer(key, id), taken) << "capacity " << s.capacity << " step " << step;
      ASSERT_TRUE(std::ranges::equal(heap.storage(), expected))
          << "capacity " << s.capacity << " step " << step;
    }
  }
}

TEST(SearchHeaps, CandidateQueueKeepsTheStandardHeapLayoutAndPopsTheSmallest) {
  std::mt19937 rng(11);
  for (const Stream& s : kStreams) {
    CandidateQueue queue;
    std::vector<PackedKeyId> expected;
    std::uint32_t next_id = 0;
    for (std::size_t step = 0; step < s.length; ++step) {
      // Pushes outnumber pops two to one, with runs that drain the queue.
      const bool pop = !expected.empty() && (rng() % 3 == 0 || step % 97 < 10);
      if (pop) {
        std::pop_heap(expected.begin(), expected.end(), std::greater<PackedKeyId>());
        const PackedKeyId want = expected.back();
        expected.pop_back();
        ASSERT_EQ(queue.pop(), want) << "step " << step;
      } else {
        const std::uint32_t key = static_cast<std::uint32_t>(rng() % s.key_range);
        expected.push_back(pack_key_id(key, next_id));
        std::push_heap(expected.begin(), expected.end(), std::greater<PackedKeyId>());
        queue.push(key, next_id++);
      }
      ASSERT_TRUE(std::ranges::equal(queue.storage(), expected)) << "step " << step;
      ASSERT_EQ(queue.empty(), expected.empty());
    }
  }
}

}  // namespace
}  // namespace orvanta::ann::detail
