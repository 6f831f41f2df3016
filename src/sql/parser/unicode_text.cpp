/*
 * Decodes UTF-8 one code point at a time and sorts code points into white space, letters and
 * numbers by fixed ranges. The validity scan and both trims advance by the length decode_utf8
 * returns and stop where it returns 0. The letter and alphanumeric tests share the white-space
 * test and one set of symbol ranges, so a change to either moves both. No state is kept, and a
 * trimmed view still points into the caller's text.
 */
#include "sql/parser/unicode_text.h"

namespace orvanta::sql::parser {

// `pos` must lie inside the text, as the lead byte is read unchecked. After a return of 0, `cp`
// may hold a partly built value.
size_t decode_utf8(std::string_view text, size_t pos, char32_t& cp) noexcept {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len = 0;
  // The smallest code point that needs this length: C0 80 decodes to 0, below 0x80, and is refused
  // as overlong.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which reads the continuation bytes without a check of its own.
  if (pos + len > text.size()) return 0;
  for (size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

size_t find_invalid_utf8(std::string_view text) noexcept {
  size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    char32_t cp = 0;
    const size_t len = decode_utf8(text, pos, cp);
    if (len == 0) return pos;
    pos += len;
  }
  return text.size();
}

bool is_unicode_whitespace(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

namespace {

bool is_non_ascii_symbol(char32_t cp) noexcept {
  if (cp >= 0x80 && cp <= 0xBF) return cp != 0xAA && cp != 0xB2 && cp != 0xB3 && cp != 0xB5 && cp != 0xB9 && cp != 0xBA &&
                                       cp != 0xBC && cp != 0xBD && cp != 0xBE;
  if (cp == 0xD7 || cp == 0xF7) return true;
  if (cp >= 0x2000 && cp <= 0x2BFF) return true;  // punctuation, symbols, arrows, shapes
  if (cp >= 0x3000 && cp <= 0x303F) return true;  // CJK symbols and punctuation
  if (cp >= 0xE000 && cp <= 0xF8FF) return true;  // private use
  if (cp >= 0xFE10 && cp <= 0xFE6F) return true;  // vertical and small forms
  if (cp >= 0xFF00 && cp <= 0xFF0F) return true;  // full-width punctuation
  // The last sixteen code points of each plane: 0x1FFFF masks to 0xFFFF and matches, 0x1F600 masks
  // to 0xF600 and does not.
  if (cp >= 0xFFF0) return (cp & 0xFFFF) >= 0xFFF0;
  return false;
}

}  // namespace

bool is_unicode_letter(char32_t cp) noexcept {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  if (is_unicode_whitespace(cp)) return false;
  // Superscript digits and fractions count as numbers, so is_unicode_alnum accepts them and only
  // the letter test turns them away.
  if (cp == 0xB2 || cp == 0xB3 || cp == 0xB9 || cp == 0xBC || cp == 0xBD || cp == 0xBE) return false;
  return !is_non_ascii_symbol(cp);
}

bool is_unicode_alnum(char32_t cp) noexcept {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || is_unicode_letter(cp);
  if (is_unicode_whitespace(cp)) return false;
  return !is_non_ascii_symbol(cp);
}

std::string_view trim_unicode_start(std::string_view text) noexcept {
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    const size_t len = decode_utf8(text, pos, cp);
    if (len == 0 || !is_unicode_whitespace(cp)) break;
    pos += len;
  }
  return text.substr(pos);
}

std::string_view trim_unicode(std::string_view text) noexcept {
  text = trim_unicode_start(text);
  // From the end, one code point at a time: step back to its lead byte (at
  // most three continuation bytes), and drop it only when it decodes to white
  // space that ends exactly at the end. Anything else stays, so the cost does
  // not depend on the text's length.
  while (!text.empty()) {
    size_t lead = text.size() - 1;
    while (lead > 0 && text.size() - lead < 4 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    char32_t cp = 0;
    const size_t len = decode_utf8(text, lead, cp);
    // For the bytes 20 80, `lead` steps back to the space, which decodes with length 1 and ends
    // before the stray 80, so both bytes stay.
    if (len == 0 || lead + len != text.size() || !is_unicode_whitespace(cp)) break;
    text.remove_suffix(len);
  }
  return text;
}

}  // namespace orvanta::sql::parser
