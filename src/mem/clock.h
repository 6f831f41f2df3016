// The memory engine's wall clock: creation times and the expiry tests of
// every read are microseconds since the Unix epoch.
//
// Layer: mem.
#pragma once

#include <cstdint>

namespace orvanta::mem {

// Microseconds since the Unix epoch; 0 when the clock reads before it.
std::int64_t now_micros() noexcept;

}  // namespace orvanta::mem
