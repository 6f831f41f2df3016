#include "common/identifier.h"

#include <cstdint>
#include <cstring>

namespace orvanta {
namespace {

inline unsigned char fold(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 0x20) : c;
}

// Folds 'A'..'Z' in eight bytes at once: a byte gets 0x20 added exactly when it
// lies in 0x41..0x5A. Each lane is computed without carries into its neighbour.
inline std::uint64_t fold8(std::uint64_t x) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t high = 0x8080808080808080ULL;
  std::uint64_t low7 = x & ~high;                        // each lane < 0x80
  std::uint64_t ge_a = (low7 + ones * (0x80 - 'A')) & high;  // lane >= 'A'
  std::uint64_t gt_z = (low7 + ones * (0x7F - 'Z')) & high;  // lane > 'Z'
  std::uint64_t upper = ge_a & ~gt_z & ~x;               // and the top bit was clear
  return x | (upper >> 2);                               // 0x80 >> 2 == 0x20
}

inline std::uint64_t load8(const char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline bool eq_block16(const char* a, const char* b) noexcept {
  return fold8(load8(a)) == fold8(load8(b)) && fold8(load8(a + 8)) == fold8(load8(b + 8));
}

}  // namespace

LoweredName ascii_lowercase(std::string_view name) {
  std::size_t i = 0;
  while (i < name.size() && !(name[i] >= 'A' && name[i] <= 'Z')) ++i;
  if (i == name.size()) return LoweredName(name);
  std::string copy(name);
  for (; i < copy.size(); ++i) copy[i] = static_cast<char>(fold(static_cast<unsigned char>(copy[i])));
  return LoweredName(std::move(copy));
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  std::size_t n = a.size();
  if (n < 16) {
    for (std::size_t i = 0; i < n; ++i)
      if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
    return true;
  }
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    if (!eq_block16(a.data() + i, b.data() + i)) return false;
  // A tail shorter than a block is compared as the last (overlapping) 16 bytes.
  return i == n || eq_block16(a.data() + n - 16, b.data() + n - 16);
}

}  // namespace orvanta
