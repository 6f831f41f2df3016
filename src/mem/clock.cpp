/*
 * Turns the system clock, which can be set back between calls, into a count that is never
 * negative.
 */
#include "mem/clock.h"

#include <algorithm>
#include <chrono>

namespace orvanta::mem {

std::int64_t now_micros() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

}  // namespace orvanta::mem
