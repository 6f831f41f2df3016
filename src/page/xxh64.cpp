#include "page/xxh64.h"

#include <xxhash.h>

namespace orvanta {

std::uint64_t xxh64(std::span<const std::uint8_t> bytes, std::uint64_t seed) noexcept {
  return XXH64(bytes.data(), bytes.size(), seed);
}

}  // namespace orvanta
