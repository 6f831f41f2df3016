/*
 * Splits UTF-8 text at the default Unicode word boundaries and picks out the segments that hold a
 * letter or digit. units_of() first folds combining and format characters into the character
 * before them, joined() then decides for two neighbouring units whether a rule keeps them
 * together, and word_break_segments() turns the answers into byte ranges. unicode_words() filters
 * those ranges. is_alphanumeric() also decides, in the tsquery parser, which characters a bare
 * lexeme may hold.
 */
#include "sql/fts/word_segmenter.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace orvanta::sql::fts {
namespace {

// The Word_Break classes the rules tell apart; Other covers the rest.
enum class Wb : std::uint8_t {
  Other, CR, LF, Newline, Extend, ZWJ, RegionalIndicator, Format, Katakana, HebrewLetter,
  ALetter, SingleQuote, DoubleQuote, MidNumLet, MidLetter, MidNum, Numeric, ExtendNumLet,
  WSegSpace,
};

// A property value without a case of its own becomes Other, which matches none of the joining
// rules by class.
Wb word_break_class(UChar32 c) {
  switch (u_getIntPropertyValue(c, UCHAR_WORD_BREAK)) {
    case U_WB_CR: return Wb::CR;
    case U_WB_LF: return Wb::LF;
    case U_WB_NEWLINE: return Wb::Newline;
    case U_WB_EXTEND: return Wb::Extend;
    case U_WB_ZWJ: return Wb::ZWJ;
    case U_WB_REGIONAL_INDICATOR: return Wb::RegionalIndicator;
    case U_WB_FORMAT: return Wb::Format;
    case U_WB_KATAKANA: return Wb::Katakana;
    case U_WB_HEBREW_LETTER: return Wb::HebrewLetter;
    case U_WB_ALETTER: return Wb::ALetter;
    case U_WB_SINGLE_QUOTE: return Wb::SingleQuote;
    case U_WB_DOUBLE_QUOTE: return Wb::DoubleQuote;
    case U_WB_MIDNUMLET: return Wb::MidNumLet;
    case U_WB_MIDLETTER: return Wb::MidLetter;
    case U_WB_MIDNUM: return Wb::MidNum;
    case U_WB_NUMERIC: return Wb::Numeric;
    case U_WB_EXTENDNUMLET: return Wb::ExtendNumLet;
    case U_WB_WSEGSPACE: return Wb::WSegSpace;
    default: return Wb::Other;
  }
}

bool ignorable(Wb w) { return w == Wb::Extend || w == Wb::Format || w == Wb::ZWJ; }
bool line_break(Wb w) { return w == Wb::CR || w == Wb::LF || w == Wb::Newline; }
bool ah_letter(Wb w) { return w == Wb::ALetter || w == Wb::HebrewLetter; }
// MidNumLet and SingleQuote belong to this set and to the next one, so a full stop can hold
// letters together as in "e.g" and digits as in "3.5".
bool mid_letter_q(Wb w) { return w == Wb::MidLetter || w == Wb::MidNumLet || w == Wb::SingleQuote; }
bool mid_num_q(Wb w) { return w == Wb::MidNum || w == Wb::MidNumLet || w == Wb::SingleQuote; }

// A base character with the Extend, Format and ZWJ characters that follow it
// (rule WB4); a line break or the text's start takes none, so an ignorable
// there starts a unit of its own.
struct Unit {
  std::size_t begin = 0;   // byte offset of the base character
  Wb wb = Wb::Other;       // class of the base character
  // Kept for rule WB3c, which joins emoji across a zero width joiner; the class alone does not
  // tell a pictograph.
  bool base_pictographic = false;
  bool single = true;      // nothing attached
  // Tells about the last character of the unit, which is the base itself when nothing is attached.
  bool ends_in_zwj = false;
};

std::vector<Unit> units_of(std::string_view text) {
  std::vector<Unit> units;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    // Ill-formed bytes are classed like U+FFFD but keep their place in the text, so the offsets
    // still fit the input.
    if (c < 0) c = 0xFFFD;
    const Wb wb = word_break_class(c);
    // An ignorable at the start or after a line break falls through and becomes a unit; ignorables
    // after it then attach to that unit.
    if (ignorable(wb) && !units.empty() && !line_break(units.back().wb)) {
      units.back().single = false;
      // Overwritten by each attached character, so a ZWJ followed by another mark no longer counts
      // as the end.
      units.back().ends_in_zwj = wb == Wb::ZWJ;
      continue;
    }
    Unit u;
    u.begin = static_cast<std::size_t>(start);
    u.wb = wb;
    u.base_pictographic = u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC);
    u.ends_in_zwj = wb == Wb::ZWJ;
    units.push_back(u);
  }
  return units;
}

// Whether the default rules keep units k-1 and k together. `ri_run` is the
// number of Regional_Indicator units that end at k-1.
bool joined(const std::vector<Unit>& u, std::size_t k, std::size_t ri_run) {
  // Needs k from 1 to the last index. The first rule that matches decides, so the order counts: CR
  // LF must be kept together before the next line splits at every line break.
  const Wb p = u[k - 1].wb, n = u[k].wb;
  if (p == Wb::CR && n == Wb::LF) return true;                                 // WB3
  if (line_break(p) || line_break(n)) return false;                            // WB3a, WB3b
  if (u[k - 1].ends_in_zwj && u[k].base_pictographic) return true;             // WB3c
  // A space that carries a mark is not single, so the space after it starts a new segment.
  if (p == Wb::WSegSpace && u[k - 1].single && n == Wb::WSegSpace) return true;  // WB3d
  // At either end of the text the missing neighbour reads as Other, which makes the rules that
  // look two units away fail without a bounds test in each.
  const Wb pp = k >= 2 ? u[k - 2].wb : Wb::Other;
  const Wb nn = k + 1 < u.size() ? u[k + 1].wb : Wb::Other;
  if (ah_letter(p) && ah_letter(n)) return true;                               // WB5
  // The letter rules work in pairs around the middle character. In "can't" this one keeps the
  // quote with the "n" because a "t" follows, and the next keeps the "t". In "can' " the quote
  // splits off.
  if (ah_letter(p) && mid_letter_q(n) && ah_letter(nn)) return true;           // WB6
  if (ah_letter(pp) && mid_letter_q(p) && ah_letter(n)) return true;           // WB7
  if (p == Wb::HebrewLetter && n == Wb::SingleQuote) return true;              // WB7a
  if (p == Wb::HebrewLetter && n == Wb::DoubleQuote && nn == Wb::HebrewLetter) return true;  // WB7b
  if (pp == Wb::HebrewLetter && p == Wb::DoubleQuote && n == Wb::HebrewLetter) return true;  // WB7c
  if (p == Wb::Numeric && n == Wb::Numeric) return true;                       // WB8
  if (ah_letter(p) && n == Wb::Numeric) return true;                           // WB9
  if (p == Wb::Numeric && ah_letter(n)) return true;                           // WB10
  if (pp == Wb::Numeric && mid_num_q(p) && n == Wb::Numeric) return true;      // WB11
  if (p == Wb::Numeric && mid_num_q(n) && nn == Wb::Numeric) return true;      // WB12
  if (p == Wb::Katakana && n == Wb::Katakana) return true;                     // WB13
  if ((ah_letter(p) || p == Wb::Numeric || p == Wb::Katakana || p == Wb::ExtendNumLet) &&
      n == Wb::ExtendNumLet) {
    return true;                                                               // WB13a
  }
  if (p == Wb::ExtendNumLet && (ah_letter(n) || n == Wb::Numeric || n == Wb::Katakana)) return true;  // WB13b
  // Pairs up flag letters: in a run of four, ri_run is 1, 2 and 3 at the three gaps, so the first
  // and last join and the middle one breaks, leaving two flags.
  if (p == Wb::RegionalIndicator && n == Wb::RegionalIndicator && ri_run % 2 == 1) return true;  // WB15, WB16
  return false;                                                                // WB999
}

using detail::ascii_digit;
using detail::ascii_letter;

}  // namespace

std::vector<TextSpan> word_break_segments(std::string_view text) {
  std::vector<TextSpan> segments;
  const std::vector<Unit> units = units_of(text);
  if (units.empty()) return segments;
  std::size_t begin = 0;
  std::size_t ri_run = units[0].wb == Wb::RegionalIndicator ? 1 : 0;
  for (std::size_t k = 1; k < units.size(); ++k) {
    // Asked before ri_run is updated, because joined() expects the run that ends at the unit
    // before k.
    const bool keep = joined(units, k, ri_run);
    if (units[k].wb == Wb::RegionalIndicator) {
      ++ri_run;
    } else {
      ri_run = 0;
    }
    if (keep) continue;
    segments.push_back({begin, units[k].begin});
    begin = units[k].begin;
  }
  // The last segment has no break after it to push it. With it the segments cover the text from 0
  // to its end without gaps.
  segments.push_back({begin, text.size()});
  return segments;
}

bool is_alphanumeric(char32_t c) {
  // ASCII is settled without a property lookup. An underscore is not alphanumeric, which is why
  // the tsquery parser adds it separately.
  if (c < 0x80) return ascii_letter(static_cast<char>(c)) || ascii_digit(static_cast<char>(c));
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const std::int8_t type = u_charType(cp);
  // Numbers beyond the decimal digits count too, such as Roman numeral characters and fractions
  // like U+00BD.
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_word_segment(std::string_view segment) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(segment.data());
  const auto n = static_cast<std::int32_t>(segment.size());
  std::int32_t i = 0;
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    // U8_NEXT has already moved i past the ill-formed bytes, so skipping them cannot stall the
    // loop.
    if (c < 0) continue;
    if (is_alphanumeric(static_cast<char32_t>(c))) return true;
  }
  return false;
}

// For "Hi, 3.5!" the segments are "Hi", ",", " ", "3.5" and "!"; the words are the byte ranges 0
// to 2 and 4 to 7.
std::vector<TextSpan> unicode_words(std::string_view text) {
  std::vector<TextSpan> words;
  for (const TextSpan& s : word_break_segments(text)) {
    if (is_word_segment(text.substr(s.begin, s.end - s.begin))) words.push_back(s);
  }
  return words;
}

// Gathers each span that for_each_ascii_word() passes in, in the order given, without a further
// is_word_segment() test.
std::vector<TextSpan> ascii_words(std::string_view text) {
  std::vector<TextSpan> words;
  for_each_ascii_word(text, [&](TextSpan span) {
    words.push_back(span);
    return true;
  });
  return words;
}

}  // namespace orvanta::sql::fts
