// LIMIT counts of the memory engine's statements.
//
// Layer: mem. The SQL engine takes a LIMIT only as a signed 64-bit integer
// (a larger literal reads as REAL and is refused), so every count the engine
// renders into a LIMIT clause goes through here.
#pragma once

#include <cstdint>
#include <string>

namespace orvanta::mem {

// The decimal text of `count`, clamped to 9223372036854775807: the same rows
// as the unsigned count would select.
std::string limit_text(std::uint64_t count);

}  // namespace orvanta::mem
