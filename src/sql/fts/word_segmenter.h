// Word segmentation at the default word boundaries of Unicode (UAX #29),
// over ICU's character properties, and the word test of full-text search.
//
// Layer: sql (fts). ICU's own word iterator is dictionary-based and splits
// CJK and Thai, and joins some spans, differently from the default rules, so
// the rules are run here as an own machine.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace orvanta::sql::fts {

// Byte range [begin, end) of a segment within its text.
struct TextSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Every segment of a UTF-8 text, in order, covering it without gaps. Invalid
// UTF-8 bytes are segmented as U+FFFD.
std::vector<TextSpan> word_break_segments(std::string_view text);

// Whether a code point is Alphabetic or of general category Nd, Nl or No:
// what makes a segment a word.
bool is_alphanumeric(char32_t c);

// Whether a segment is a word: it holds an alphanumeric character.
bool is_word_segment(std::string_view segment);

// The words of a text (segments that pass is_word_segment), by the full rules.
std::vector<TextSpan> unicode_words(std::string_view text);

// The words of a text all of whose bytes are below 0x80: runs of letters,
// digits and "_", where "'" and "." join two letters or two digits, ":" two
// letters and "," or ";" two digits; a run is a word when it holds a letter or
// a digit. On such text it gives exactly what unicode_words gives.
std::vector<TextSpan> ascii_words(std::string_view text);

namespace detail {
inline bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace detail

// The words ascii_words gives, handed to `visit(TextSpan)` one by one
// instead of collected; the walk stops when `visit` returns false.
template <class Visit>
void for_each_ascii_word(std::string_view text, Visit&& visit) {
  using detail::ascii_digit;
  using detail::ascii_letter;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (!ascii_letter(c) && !ascii_digit(c) && c != '_') {
      ++i;
      continue;
    }
    const std::size_t begin = i;
    bool has_alnum = false;
    while (i < n) {
      const char x = text[i];
      if (ascii_letter(x) || ascii_digit(x) || x == '_') {
        has_alnum = has_alnum || x != '_';
        ++i;
        continue;
      }
      // A joiner binds only when it stands between two letters or two digits.
      const char before = text[i - 1];
      const char after = i + 1 < n ? text[i + 1] : '\0';
      const bool letters = ascii_letter(before) && ascii_letter(after);
      const bool digits = ascii_digit(before) && ascii_digit(after);
      const bool joins = ((x == '\'' || x == '.') && (letters || digits)) ||
                         (x == ':' && letters) || ((x == ',' || x == ';') && digits);
      if (!joins) break;
      i += 1;
    }
    if (has_alnum && !visit(TextSpan{begin, i})) return;
  }
}

}  // namespace orvanta::sql::fts
