#include "page/xxh64.h"

// The library's own code compiled in here: one hash function does not pay for
// loading a shared library at every start of a process.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace orvanta {

std::uint64_t xxh64(std::span<const std::uint8_t> bytes, std::uint64_t seed) noexcept {
  return XXH64(bytes.data(), bytes.size(), seed);
}

}  // namespace orvanta
