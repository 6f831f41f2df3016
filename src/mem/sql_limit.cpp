/*
 * Renders an unsigned row count as decimal text, so 9223372036854775808 comes out as
 * 9223372036854775807.
 */
#include "mem/sql_limit.h"

#include <fmt/core.h>

#include <algorithm>
#include <limits>

namespace orvanta::mem {

std::string limit_text(std::uint64_t count) {
  constexpr std::uint64_t kLargest = std::numeric_limits<std::int64_t>::max();
  return fmt::format("{}", std::min(count, kLargest));
}

}  // namespace orvanta::mem
