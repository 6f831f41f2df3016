// The tool-call token bucket driven through time by hand: burst sizes, the
// refill rate, the retry hint of a refusal and the fractional tokens a
// refusal leaves in place.
#include "mcp/server/stdio/tool_rate_limiter.h"

#include <gtest/gtest.h>

namespace orvanta::mcp {
namespace {

using namespace std::chrono_literals;
using Instant = ToolRateLimiter::Instant;

const Instant kStart = Instant{} + 1000s;

// Admits and consumes calls at `at` until one is refused; the admitted count.
int drain(ToolRateLimiter& limiter, Instant at) {
  int admitted = 0;
  while (!limiter.admit(at)) {
    limiter.consume();
    ++admitted;
  }
  return admitted;
}

TEST(ToolRateLimiter, DefaultLimitAdmitsBurstOfTwentyThenTwoPerSecond) {
  ToolRateLimiter limiter(120, kStart);
  EXPECT_EQ(drain(limiter, kStart), 20);
  const auto refusal = limiter.admit(kStart);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->burst, 20u);
  EXPECT_EQ(refusal->limit_per_minute, 120u);
  EXPECT_GE(refusal->retry_after_ms, 1u);
  EXPECT_LE(refusal->retry_after_ms, 500u);
  EXPECT_EQ(drain(limiter, kStart + 1s), 2);
}

TEST(ToolRateLimiter, RefusalKeepsFractionalTokens) {
  ToolRateLimiter limiter(120, kStart);
  drain(limiter, kStart);
  const auto refusal = limiter.admit(kStart + 200ms);  // 0.4 tokens
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->retry_after_ms, 300u);
  EXPECT_FALSE(limiter.admit(kStart + 500ms));  // 0.4 + 0.6
}

TEST(ToolRateLimiter, BurstAndRefillFollowTheLimit) {
  struct Case {
    std::uint32_t limit;
    std::uint32_t burst;
    double refill_per_second;
  };
  for (const Case& c : {Case{5, 5, 5 / 60.0}, Case{1, 1, 1 / 60.0}, Case{1000, 20, 1000 / 60.0},
                        Case{4294967295u, 20, 4294967295.0 / 60.0}}) {
    ToolRateLimiter limiter(c.limit, kStart);
    EXPECT_EQ(limiter.burst(), c.burst) << c.limit;
    EXPECT_DOUBLE_EQ(limiter.refill_per_second(), c.refill_per_second) << c.limit;
    EXPECT_EQ(drain(limiter, kStart), static_cast<int>(c.burst)) << c.limit;
  }
  ToolRateLimiter thousand(1000, kStart);
  drain(thousand, kStart);
  EXPECT_EQ(drain(thousand, kStart + 3s), 20);  // 50 tokens refilled, capped at the burst
}

TEST(ToolRateLimiter, LimitOfOneWaitsUpToAMinute) {
  ToolRateLimiter limiter(1, kStart);
  EXPECT_EQ(drain(limiter, kStart), 1);
  const auto refusal = limiter.admit(kStart);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->retry_after_ms, 60000u);
  EXPECT_TRUE(limiter.admit(kStart + 59s));
  EXPECT_FALSE(limiter.admit(kStart + 61s));
}

TEST(ToolRateLimiter, ClockGoingBackwardsRefillsNothing) {
  ToolRateLimiter limiter(120, kStart);
  drain(limiter, kStart);
  EXPECT_TRUE(limiter.admit(kStart - 10s));
  EXPECT_EQ(limiter.tokens(), 0.0);
}

}  // namespace
}  // namespace orvanta::mcp
