/*
 * Checks every character first, so the conversion itself can fail only on a value too large for 64
 * bits.
 */
#include "common/decimal_digits.h"

#include <charconv>

namespace orvanta {

std::optional<std::uint64_t> parse_decimal_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  // 18446744073709551615 still passes; one more is out of range and gives nullopt, not a wrapped
  // value.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parse_plus_decimal_digits(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return parse_decimal_digits(text);
}

}  // namespace orvanta
