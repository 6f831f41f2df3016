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

}  // namespace orvanta::sql::fts
