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

namespace detail {

// The n <= 8 bytes at p as a big-endian word, zero-padded on the right, read
// with at most three loads and without touching bytes past p + n.
inline std::uint64_t short_key_word(const std::uint8_t* p, std::size_t n) noexcept {
  if (n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    // Overlapping bytes land on the same bits in both halves.
    return (static_cast<std::uint64_t>(__builtin_bswap32(head)) << 32) |
           (static_cast<std::uint64_t>(__builtin_bswap32(tail)) << (64 - 8 * n));
  }
  if (n == 0) return 0;
  return (static_cast<std::uint64_t>(p[0]) << 56) | (static_cast<std::uint64_t>(p[n / 2]) << (56 - 8 * (n / 2))) |
         (static_cast<std::uint64_t>(p[n - 1]) << (56 - 8 * (n - 1)));
}

}  // namespace detail

inline std::strong_ordering compare_keys(std::span<const std::uint8_t> a,
                                         std::span<const std::uint8_t> b) noexcept {
  if (a.size() <= 8 && b.size() <= 8) {
    // Short keys (integer ids) as zero-padded words: a byte that differs
    // orders them as memcmp does; a padding zero against a stored byte puts
    // the shorter key first unless the stored byte is zero too, and then
    // the words tie and the lengths decide.
    const std::uint64_t wa = detail::short_key_word(a.data(), a.size());
    const std::uint64_t wb = detail::short_key_word(b.data(), b.size());
    if (wa != wb) return wa < wb ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.size() <=> b.size();
  }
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

// One key searched for among many (a page's keys): a short key's word is
// formed once, and each short key it meets costs one word compare. Orders
// exactly as compare_keys(key, other).
class KeyProbe {
 public:
  explicit KeyProbe(std::span<const std::uint8_t> key) noexcept
      : key_(key), short_(key.size() <= 8), word_(short_ ? detail::short_key_word(key.data(), key.size()) : 0) {}

  std::strong_ordering compare(std::span<const std::uint8_t> other) const noexcept {
    if (!short_ || other.size() > 8) return compare_keys(key_, other);
    const std::uint64_t w = detail::short_key_word(other.data(), other.size());
    if (word_ != w) return word_ < w ? std::strong_ordering::less : std::strong_ordering::greater;
    return key_.size() <=> other.size();
  }

 private:
  std::span<const std::uint8_t> key_;
  bool short_;
  std::uint64_t word_;
};

}  // namespace orvanta::page
