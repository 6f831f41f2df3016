// The hash of every map keyed by a page id (or by a page's slot offset): the
// key multiplied by 0xf1357aea2e62a9c5, wrapping, and rotated left by 26 bits.
// Page ids are dense small integers; the multiply spreads them over the high
// bits and the rotation brings those down to where bucket indexes are taken.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace orvanta {

struct PageIdHash {
  std::size_t operator()(std::uint64_t key) const noexcept {
    return static_cast<std::size_t>(std::rotl(key * 0xf1357aea2e62a9c5ull, 26));
  }
};

}  // namespace orvanta
