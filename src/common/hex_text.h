// Bytes as lowercase hexadecimal text, two digits per byte, first byte first.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace orvanta {

void append_lower_hex(std::string& out, std::span<const std::uint8_t> bytes);
std::string lower_hex(std::span<const std::uint8_t> bytes);

}  // namespace orvanta
