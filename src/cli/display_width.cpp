#include "cli/display_width.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace orvanta::cli {

namespace {

struct CodePoint {
  std::size_t bytes;    // length of its encoding
  std::size_t columns;  // display width
};

std::size_t columns_of(UChar32 c) {
  if (c < 0) return 1;  // an invalid byte, shown as one replacement character
  switch (u_charType(c)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_FORMAT_CHAR:
    case U_CONTROL_CHAR:
      return 0;
    default:
      break;
  }
  const auto width =
      static_cast<UEastAsianWidth>(u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH));
  return width == U_EA_WIDE || width == U_EA_FULLWIDTH ? 2 : 1;
}

CodePoint next_code_point(std::string_view text, std::size_t at) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // ASCII, most of every result, without the property look-up: controls
  // (below space, and DEL) take no column.
  if (bytes[at] < 0x80) return {1, bytes[at] >= 0x20 && bytes[at] != 0x7F ? 1u : 0u};
  const auto length = static_cast<std::int32_t>(text.size());
  auto i = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(bytes, i, length, c);
  return {static_cast<std::size_t>(i) - at, columns_of(c)};
}

}  // namespace

std::size_t display_width(std::string_view utf8) {
  std::size_t columns = 0;
  for (std::size_t at = 0; at < utf8.size();) {
    const CodePoint cp = next_code_point(utf8, at);
    columns += cp.columns;
    at += cp.bytes;
  }
  return columns;
}

std::size_t code_point_count(std::string_view utf8) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < utf8.size(); ++count) at += next_code_point(utf8, at).bytes;
  return count;
}

std::vector<std::string> wrap_line(std::string_view line, std::size_t columns) {
  if (columns == 0) columns = 1;
  std::vector<std::string> pieces;
  std::size_t start = 0;  // byte offset of the current piece
  while (start < line.size()) {
    std::size_t at = start;
    std::size_t used = 0;
    std::size_t last_space = std::string_view::npos;  // byte offset of a space inside the piece
    while (at < line.size()) {
      const CodePoint cp = next_code_point(line, at);
      if (used + cp.columns > columns && at > start) break;
      if (line[at] == ' ') last_space = at;
      used += cp.columns;
      at += cp.bytes;
    }
    if (at >= line.size()) {
      pieces.emplace_back(line.substr(start));
      break;
    }
    std::size_t end = at;
    std::size_t resume = at;
    if (line[at] == ' ') {
      resume = at + 1;  // the break falls on a space
    } else if (last_space != std::string_view::npos && last_space > start) {
      end = last_space;
      resume = last_space + 1;
    }
    pieces.emplace_back(line.substr(start, end - start));
    start = resume;
    while (start < line.size() && line[start] == ' ') ++start;
  }
  if (pieces.empty()) pieces.emplace_back();
  return pieces;
}

}  // namespace orvanta::cli
