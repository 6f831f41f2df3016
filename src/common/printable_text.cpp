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

// Whether the character starting at byte `at` is one to escape: the C0
// controls, DEL, and the C1 controls (U+0080 to U+009F, C2 80 to C2 9F).
bool is_control_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x20 || lead == 0x7F) return true;
  return lead == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) < 0xA0 &&
         static_cast<unsigned char>(text[at + 1]) >= 0x80;
}

// The escape of the control character at `at`; how many bytes it took.
std::size_t append_escape(std::string& out, std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead == 0xC2) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[at + 1]));
    return 2;
  }
  out += fmt::format("\\x{:02x}", lead);
  return 1;
}

}  // namespace

void escape_control_characters(std::string& text, std::size_t from, bool keep_line_feeds) {
  const auto escaped = [&](std::size_t at) {
    return text[at] != '\n' ? is_control_at(text, at) : !keep_line_feeds;
  };
  std::size_t first = from;
  while (first < text.size() && !escaped(first)) ++first;
  if (first == text.size()) return;
  std::string out(text, 0, first);
  for (std::size_t at = first; at < text.size();) {
    if (escaped(at)) {
      at += append_escape(out, text, at);
    } else {
      out += text[at++];
    }
  }
  text = std::move(out);
}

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
    if (is_control_at(valid, at)) {
      at += append_escape(shown, valid, at);
      continue;
    }
    const auto lead = static_cast<unsigned char>(valid[at]);
    const std::size_t length = std::min(sequence_length(lead), valid.size() - at);
    shown.append(valid, at, length);
    at += length;
  }
  return shown;
}

}  // namespace orvanta
