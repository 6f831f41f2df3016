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

}  // namespace orvanta::sql::parser
