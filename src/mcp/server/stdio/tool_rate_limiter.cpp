/*
 * Meters tool calls with a bucket of fractional tokens: admit() refills it and decides, and
 * consume() takes the token later, so each admitted call must be consumed before the next admit().
 */
#include "mcp/server/stdio/tool_rate_limiter.h"

#include <algorithm>
#include <cmath>

namespace orvanta::mcp {

namespace {

constexpr std::uint32_t kMaxBurst = 20;

}  // namespace

ToolRateLimiter::ToolRateLimiter(std::uint32_t limit_per_minute, Instant start)
    : capacity_(static_cast<double>(std::min(limit_per_minute, kMaxBurst))),
      refill_per_second_(static_cast<double>(limit_per_minute) / 60.0),
      tokens_(capacity_),
      last_refill_(start),
      limit_per_minute_(limit_per_minute),
      burst_(std::min(limit_per_minute, kMaxBurst)) {}

std::optional<RateRefusal> ToolRateLimiter::admit(Instant now) {
  double elapsed = 0.0;
  if (now > last_refill_) {
    const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_refill_);
    elapsed = static_cast<double>(span.count()) / 1e9;
  }
  last_refill_ = now;
  tokens_ = std::min(tokens_ + elapsed * refill_per_second_, capacity_);
  if (tokens_ >= 1.0) return std::nullopt;

  // The wait is at most 60 s: the bucket never holds fewer than 0 tokens and
  // refills at least 1/60 token per second.
  const double wait_seconds = std::max((1.0 - tokens_) / refill_per_second_, 0.0);
  const auto wait_ns = static_cast<std::int64_t>(std::llround(wait_seconds * 1e9));
  const std::uint64_t whole_ms = static_cast<std::uint64_t>(wait_ns / 1000000);
  return RateRefusal{limit_per_minute_, burst_, std::max<std::uint64_t>(whole_ms, 1)};
}

}  // namespace orvanta::mcp
