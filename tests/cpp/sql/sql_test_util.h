// Helpers shared by the SQL value tests: hex byte strings, value lists as text.
#pragma once

#include <cctype>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/value/value.h"

namespace orvanta::sql::test {

// "04 81 01" -> {0x04, 0x81, 0x01}; spaces are ignored.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                              : std::tolower(c) - 'a' + 10;
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + d));
      high = -1;
    }
  }
  return out;
}

// {0x04, 0x81} -> "04 81"
inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

// Each value's display text followed by "|".
inline std::string displays(const std::vector<Value>& values) {
  std::string out;
  for (const Value& v : values) out += v.to_display() + "|";
  return out;
}

}  // namespace orvanta::sql::test
