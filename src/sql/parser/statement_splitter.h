// Splitting a request into statements at ";".
//
// A ";" splits only outside quoted identifiers, strings (also E'' strings with
// backslash escapes), dollar-quoted strings and comments, as the tokenizer of
// the engine dialect reads them, and outside the BEGIN ... END body of a
// CREATE TRIGGER statement: cutting a trigger body at its inner ";" would turn
// its END into a COMMIT. Where the tokenizer fails (an unterminated quote or
// comment), the rest of the text from the current statement on is one piece,
// which the parser then rejects.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace orvanta::sql::parser {

struct StatementSpan {
  size_t begin = 0;  // byte offsets into the text; the ";" is excluded
  size_t end = 0;
};

// Every piece between splitting semicolons, blank ones included, in text order.
std::vector<StatementSpan> statement_spans(std::string_view sql);

// The pieces that are not blank after trimming Unicode white space.
std::vector<std::string_view> split_statements(std::string_view sql);

// How a text ends, for a reader that collects statements line by line.
struct StatementEnd {
  // An unterminated string, quoted identifier or comment starts at `open_at`.
  bool open = false;
  std::size_t open_at = 0;
  // Text other than white space and comments follows the last splitting ";"
  // (an open quote or comment counts as such text).
  bool pending = false;
  // A splitting ";" is followed by nothing but white space and comments.
  bool complete = false;
};

// Where a tokenizer error other than an open quote or comment cuts the text
// short, the text is complete when it ends with ";" and pending otherwise.
StatementEnd statement_end(std::string_view sql);

}  // namespace orvanta::sql::parser
