#include "common/printable_text.h"

#include <algorithm>

#include <fmt/core.h>

#include "common/lossy_utf8.h"

namespace orvanta {

namespace {

// The length of the UTF-8 sequence that `lead` begins (the text is well formed).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

}  // namespace

std::string printable_excerpt(std::string_view text, std::size_t max_characters) {
  const std::string valid =
      lossy_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  std::string shown;
  std::size_t at = 0;
  for (std::size_t characters = 0; at < valid.size(); ++characters) {
    if (characters == max_characters) {
      shown += "...";
      break;
    }
    const auto lead = static_cast<unsigned char>(valid[at]);
    const std::size_t length = std::min(sequence_length(lead), valid.size() - at);
    // C0 controls, DEL and the C1 controls (U+0080 to U+009F, two bytes C2 80 to C2 9F).
    if (lead < 0x20 || lead == 0x7F) {
      shown += fmt::format("\\x{:02x}", lead);
    } else if (lead == 0xC2 && static_cast<unsigned char>(valid[at + 1]) < 0xA0) {
      shown += fmt::format("\\u{:04x}", static_cast<unsigned char>(valid[at + 1]));
    } else {
      shown.append(valid, at, length);
    }
    at += length;
  }
  return shown;
}

}  // namespace orvanta
