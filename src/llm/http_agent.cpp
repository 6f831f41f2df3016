/*
 * Derives the five limits of a call from a single time-out in seconds.
 */
#include "llm/http_agent.h"

#include <algorithm>
#include <limits>

namespace orvanta::llm {

HttpLimits llm_http_limits(std::uint64_t timeout_secs) {
  constexpr std::uint64_t kWholeExtra = 60;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  HttpLimits limits;
  // Compared before adding, so a huge time-out saturates instead of wrapping round to a tiny
  // limit.
  limits.whole_secs = timeout_secs > kMax - kWholeExtra ? kMax : timeout_secs + kWholeExtra;
  limits.connect_secs = 15;
  // A time-out of 120 gives 60, one of 20 gives 30.
  limits.send_secs = std::max<std::uint64_t>(timeout_secs / 2, 30);
  limits.head_secs = timeout_secs;
  limits.body_secs = timeout_secs;
  return limits;
}

}  // namespace orvanta::llm
