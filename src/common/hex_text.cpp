/*
 * Appends two table characters per byte; lower_hex reserves the exact length first, so appending
 * does not reallocate.
 */
#include "common/hex_text.h"

namespace orvanta {

void append_lower_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::uint8_t b : bytes) {
    // High four bits first: 0x2F gives "2f".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
}

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  append_lower_hex(out, bytes);
  return out;
}

}  // namespace orvanta
