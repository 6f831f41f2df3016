// Small UTF-8 and character-class helpers for the SQL tokenizer and the text
// pre-scan. No locale or ICU: the classes are the fixed sets below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvanta::sql::parser {

// Decodes the code point starting at text[pos]. Returns its length in bytes
// (1..4) and stores it in `cp`, or 0 for an invalid or truncated sequence
// (overlong forms, surrogates and values above U+10FFFF are invalid).
size_t decode_utf8(std::string_view text, size_t pos, char32_t& cp) noexcept;

// Byte offset of the first invalid UTF-8 sequence, or text.size().
size_t find_invalid_utf8(std::string_view text) noexcept;

// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_unicode_whitespace(char32_t cp) noexcept;

// ASCII space, tab, line feed, form feed, carriage return (and vertical tab).
inline bool is_ascii_whitespace(char ch) noexcept {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\f' || ch == '\r' || ch == '\v';
}

// Letters and numbers: ASCII letters and digits, and every code point above
// U+007F except white space, the Latin-1 and general punctuation and symbol
// blocks, and the private-use and non-character ranges. An approximation of the
// Unicode letter and number classes that needs no tables.
bool is_unicode_alnum(char32_t cp) noexcept;
bool is_unicode_letter(char32_t cp) noexcept;

// Trims Unicode white space from both ends (the text must be valid UTF-8 for
// non-ASCII white space to be recognised; other bytes are kept).
std::string_view trim_unicode(std::string_view text) noexcept;
std::string_view trim_unicode_start(std::string_view text) noexcept;

}  // namespace orvanta::sql::parser
