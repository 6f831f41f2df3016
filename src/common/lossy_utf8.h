// Bytes that should be UTF-8 turned into text that is: each maximal ill-formed
// subpart becomes U+FFFD (the replacement Unicode recommends), so a truncated
// sequence costs one replacement character, not one per byte.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace orvanta {

std::string lossy_utf8(std::span<const std::uint8_t> bytes);

}  // namespace orvanta
