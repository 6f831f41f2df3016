// Bytes that should be UTF-8 turned into text that is: each maximal ill-formed
// subpart becomes U+FFFD (the replacement Unicode recommends), so a truncated
// sequence costs one replacement character, not one per byte.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvanta {

std::string lossy_utf8(std::span<const std::uint8_t> bytes);
// The same for bytes held as text (file names, paths, a child's output).
inline std::string lossy_utf8_text(std::string_view bytes) {
  return lossy_utf8({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

}  // namespace orvanta
