// The one key order of every tree: bytes compared as unsigned over the common
// length; when that prefix is equal, the shorter key is the smaller. Orders leaf
// keys and branch separators alike.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <cstring>
#include <span>

namespace orvanta::page {

inline std::strong_ordering compare_keys(std::span<const std::uint8_t> a,
                                         std::span<const std::uint8_t> b) noexcept {
  const std::size_t common = std::min(a.size(), b.size());
  std::size_t from = 0;
  if (common >= 8) {
    // Most keys differ in their first eight bytes: compared as big-endian
    // words they order as memcmp does, without the call.
    std::uint64_t wa, wb;
    std::memcpy(&wa, a.data(), 8);
    std::memcpy(&wb, b.data(), 8);
    if (wa != wb) {
      return __builtin_bswap64(wa) < __builtin_bswap64(wb) ? std::strong_ordering::less
                                                           : std::strong_ordering::greater;
    }
    from = 8;
  }
  // memcmp compares as unsigned char; it must not see null pointers of empty keys.
  const int c = common == from ? 0 : std::memcmp(a.data() + from, b.data() + from, common - from);
  if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.size() <=> b.size();
}

inline bool key_less(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  return compare_keys(a, b) < 0;
}

}  // namespace orvanta::page
