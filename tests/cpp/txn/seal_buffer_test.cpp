// Sealed-page buffers come back from a process-wide pool: a commit reuses
// the memory an earlier commit (of any database) released, the pool keeps
// few buffers, and a request is never handed a buffer smaller than it asked.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "txn/seal_buffer.h"

namespace orvanta::test {
namespace {

constexpr std::size_t kSmall = 64 * 1024;
constexpr std::size_t kLarge = 4 * kSmall;

// Takes every pooled buffer (other tests' commits leave some) and holds it
// for the test, so that each test starts from an empty pool.
std::vector<std::unique_ptr<SealBuffer>> drain_pool() {
  std::vector<std::unique_ptr<SealBuffer>> taken;
  while (SealBuffer::pooled() > 0) taken.push_back(std::make_unique<SealBuffer>(1));
  return taken;
}

TEST(SealBuffer, ReleasedMemoryIsHandedOutAgainAndNeverTooSmall) {
  const auto others = drain_pool();
  const std::uint8_t* large = nullptr;
  const std::uint8_t* small = nullptr;
  {
    SealBuffer a(kLarge);
    SealBuffer b(kSmall);
    ASSERT_GE(a.bytes().size(), kLarge);
    ASSERT_GE(b.bytes().size(), kSmall);
    large = a.bytes().data();
    small = b.bytes().data();
  }
  {
    // The smallest pooled buffer that fits: the small one for a small
    // request, so that the large one stays for a large request.
    SealBuffer again_small(kSmall);
    SealBuffer again_large(kLarge);
    EXPECT_EQ(again_small.bytes().data(), small);
    EXPECT_EQ(again_large.bytes().data(), large);
    EXPECT_GE(again_large.bytes().size(), kLarge);
  }
  // Larger than anything pooled: fresh memory of the size asked.
  SealBuffer larger(2 * kLarge);
  EXPECT_GE(larger.bytes().size(), 2 * kLarge);
  EXPECT_NE(larger.bytes().data(), large);
}

TEST(SealBuffer, ThePoolKeepsFewBuffersAndTheLargestOnes) {
  const auto others = drain_pool();
  std::vector<std::unique_ptr<SealBuffer>> held;
  for (int i = 0; i < 10; ++i) held.push_back(std::make_unique<SealBuffer>(kSmall));
  held.push_back(std::make_unique<SealBuffer>(kLarge));
  const std::uint8_t* large = held.back()->bytes().data();
  held.clear();  // the large one is released last, into a full pool
  EXPECT_LE(SealBuffer::pooled(), 4u);
  SealBuffer again(kLarge);
  EXPECT_EQ(again.bytes().data(), large);
}

}  // namespace
}  // namespace orvanta::test
