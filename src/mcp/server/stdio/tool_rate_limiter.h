// ToolRateLimiter: the token bucket of one connection's tool calls, shared
// by every tool.
//
// Layer: mcp (server/stdio). Owned by the worker thread alone, so it needs no
// lock. The bucket holds min(limit, 20) tokens, starts full and refills at
// limit / 60 tokens per second; every admitted tools/call takes one token
// once it has run, a refusal takes none. The caller reads the clock and
// passes the instant in, which lets tests drive the bucket through time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace orvanta::mcp {

// What a refused call reports to the client.
struct RateRefusal {
  std::uint32_t limit_per_minute = 0;
  std::uint32_t burst = 0;
  std::uint64_t retry_after_ms = 0;  // at least 1, at most 60000
};

class ToolRateLimiter {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // `limit_per_minute` is never 0 (the server refuses it at start-up).
  ToolRateLimiter(std::uint32_t limit_per_minute, Instant start);

  // Refills for the time since the last call, then admits (none) or refuses.
  // An instant earlier than the last one counts as no time at all.
  std::optional<RateRefusal> admit(Instant now);
  // Takes the token of a call admitted before; the caller runs the call first.
  void consume() { tokens_ -= 1.0; }

  double tokens() const noexcept { return tokens_; }
  double refill_per_second() const noexcept { return refill_per_second_; }
  std::uint32_t burst() const noexcept { return burst_; }

 private:
  double capacity_;
  double refill_per_second_;
  double tokens_;
  Instant last_refill_;
  std::uint32_t limit_per_minute_;
  std::uint32_t burst_;
};

}  // namespace orvanta::mcp
