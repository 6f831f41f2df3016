// UTF-8 validation of stored text.
//
// Layer: sql (encoding). Stored TEXT and JSON must be well-formed UTF-8: no
// overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace orvanta::sql {

bool is_valid_utf8(std::span<const std::uint8_t> bytes);

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by
// U+FFFD (the replacement Unicode recommends).
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace orvanta::sql
