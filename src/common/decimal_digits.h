// Unsigned decimal numbers written as digits only: no sign, no blanks, no
// point, not empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvanta {

// The value of `text` when it is made of ASCII digits only and fits in 64 bits.
std::optional<std::uint64_t> parse_decimal_digits(std::string_view text);
// The same after one optional leading "+" ("+30", "30"; not "+", "++3").
std::optional<std::uint64_t> parse_plus_decimal_digits(std::string_view text);

}  // namespace orvanta
