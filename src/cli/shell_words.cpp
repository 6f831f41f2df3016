/*
 * Finds white space in UTF-8 text and uses it to trim lines, split them into words and test for
 * the end of a statement. Two helpers decode one character forwards or backwards with ICU, and the
 * public functions step by the byte lengths they yield. The trimmed result is a view into the
 * caller's text, while split words are copies.
 */
#include "cli/shell_words.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace orvanta::cli {

namespace {

// The length of the white-space character at `at`, or 0 when none starts there.
std::size_t space_at(std::string_view text, std::size_t at) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  // Moves i past one character and sets c negative for an ill-formed sequence. A no-break space
  // (U+00A0) takes two bytes, so the result is 2.
  U8_NEXT(bytes, i, static_cast<std::int32_t>(text.size()), c);
  if (c < 0 || !u_isUWhiteSpace(c)) return 0;
  return static_cast<std::size_t>(i) - at;
}

// The start of the white-space character that ends at `end`, or `end` when the
// character before it is not white space.
std::size_t space_before(std::string_view text, std::size_t end) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<std::int32_t>(end);
  UChar32 c = 0;
  U8_PREV(bytes, 0, i, c);
  if (c < 0 || !u_isUWhiteSpace(c)) return end;
  return static_cast<std::size_t>(i);
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  // Stopping at begin matters for all-blank text, where begin is already the size and the result
  // is empty.
  while (end > begin) {
    const std::size_t start = space_before(text, end);
    if (start == end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  std::size_t word_start = 0;
  while (at < text.size()) {
    const std::size_t n = space_at(text, at);
    if (n == 0) {
      // One byte is enough even inside a longer character: a continuation byte decodes as
      // ill-formed and so counts as no space.
      ++at;
      continue;
    }
    // Equal positions mean a leading space or a second one in a run: "a  b" gives "a" and "b",
    // with nothing between.
    if (at > word_start) words.emplace_back(text.substr(word_start, at - word_start));
    at += n;
    word_start = at;
  }
  if (at > word_start) words.emplace_back(text.substr(word_start, at - word_start));
  return words;
}

bool ends_complete_statement(std::string_view text, bool backslash_escapes) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return false;
  bool in_single = false;
  bool in_double = false;
  char previous = '\0';
  for (const char c : trimmed) {
    const bool escaped = backslash_escapes && previous == '\\';
    if (c == '"' && !escaped && !in_single) in_double = !in_double;
    // A doubled quote closes and reopens the section, so 'it''s' ends balanced.
    if (c == '\'' && !escaped && !in_double) in_single = !in_single;
    previous = c;
  }
  return !in_single && !in_double && trimmed.back() == ';';
}

}  // namespace orvanta::cli
