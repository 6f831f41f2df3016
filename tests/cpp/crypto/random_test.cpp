// The random generator: independent output per call and per thread, and
// requests of any size filled completely.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

#include "crypto/random.h"

namespace orvanta {
namespace {

TEST(Random, CallsAndThreadsGiveIndependentBytes) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 64; ++i) seen.insert(random_u64());
  std::vector<std::uint64_t> from_threads(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < from_threads.size(); ++t) {
    threads.emplace_back([&from_threads, t] { from_threads[t] = random_u64(); });
  }
  for (auto& th : threads) th.join();
  seen.insert(from_threads.begin(), from_threads.end());
  EXPECT_EQ(seen.size(), 68u);

  const SecretKey32 a = random_key();
  const SecretKey32 b = random_key();
  EXPECT_FALSE(std::equal(a.data(), a.data() + 32, b.data()));
}

TEST(Random, FillsLargeRequestsCompletely) {
  // A zero byte at a fixed place has probability 1/256: a run of 4096 zero
  // bytes at the end would show an unfilled tail.
  std::vector<std::uint8_t> big(1 << 20, 0);
  fill_random(big);
  std::size_t zeros_at_end = 0;
  for (std::size_t i = big.size() - 4096; i < big.size(); ++i) zeros_at_end += big[i] == 0;
  EXPECT_LT(zeros_at_end, 100u);
  fill_random({});  // an empty request is fine
}

}  // namespace
}  // namespace orvanta
