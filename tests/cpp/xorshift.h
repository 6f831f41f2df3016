// Reproducible pseudo-random streams for randomized tests: a seed gives the
// same sequence on every machine and standard library, so a failing case can
// be replayed. Not for anything that needs real randomness.
#pragma once

#include <cstdint>

namespace orvanta::test {

// Marsaglia's 13/17/5 shifts over 32 bits. The state must not be zero.
struct Xorshift32 {
  std::uint32_t state;
  std::uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
};

// The 13/7/17 shifts over 64 bits. The state must not be zero.
struct Xorshift64 {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

}  // namespace orvanta::test
