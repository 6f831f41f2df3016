// The text rules the shell applies to its input lines: white space is every
// character with the Unicode White_Space property, and a statement is complete
// when it ends with ";" outside quotes.
//
// Layer: cli. Every text here is well-formed UTF-8 (the loops check input
// before it reaches these functions); an ill-formed byte counts as no space.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvanta::cli {

// `text` without the white space at both ends.
std::string_view trim_white_space(std::string_view text);

// The pieces of `text` between runs of white space; empty pieces are dropped.
std::vector<std::string> split_words(std::string_view text);

// Whether the trimmed text ends with ";" while no quoted section is open. A
// single quote opens or closes a section unless a double-quoted one is open,
// and the same the other way round; with `backslash_escapes` a quote right
// after a backslash does neither. Comments are not recognised.
bool ends_complete_statement(std::string_view text, bool backslash_escapes);

// The interactive and piped loops' test: quotes after a backslash are escaped.
inline bool is_statement_complete(std::string_view text) {
  return ends_complete_statement(text, true);
}

}  // namespace orvanta::cli
