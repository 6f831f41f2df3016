// The compact JSON text of a tree under a byte bound: the text of every
// response frame and of every request id the connection measures.
//
// Layer: mcp (protocol). The text is byte for byte that of the SQL layer's
// compact writer (members in key order, numbers as held, its string escapes);
// the writer walks the tree with a stack of its own, so any depth the reader
// accepted is written without recursion.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace orvanta::sql {
class JsonValue;
}

namespace orvanta::mcp {

// The text would have passed the bound.
struct ResponseTooLarge {
  static constexpr std::string_view kMessage = "response is too large";
};

// The text is measured before it is written: an oversize one is never built
// (measuring stops at the first piece past `bound` bytes), and one that fits
// is written into a single buffer of its length with one byte to spare for
// the newline that ends a frame.
Result<std::string, ResponseTooLarge> write_json_bounded(const sql::JsonValue& value,
                                                         std::uint64_t bound);

// The same text without a bound; never fails.
std::string write_json_compact(const sql::JsonValue& value);

// How a measure counts numbers: as the tree holds them, or as a JSONB
// column gives them back (sql::jsonb_number_text), the measure of a value
// about to be stored in one as its reads will return it.
enum class NumberLexemes : std::uint8_t { AsHeld, AsJsonb };

// The bytes a value takes in a tool answer, which carries it twice: its
// compact text, plus that text once more as the content of a JSON string
// (its quotes and backslashes escaped again; the string's own quotes are
// not counted). Nothing is written.
std::uint64_t json_answer_bytes(const sql::JsonValue& value,
                                NumberLexemes numbers = NumberLexemes::AsHeld);
// json_answer_bytes of a JSON string holding `text`.
std::uint64_t json_string_answer_bytes(std::string_view text);
// The bytes a value's compact text takes as the content of a JSON string,
// as a resource read carries it: the second copy json_answer_bytes counts,
// without the string's own quotes.
std::uint64_t json_text_in_string_bytes(const sql::JsonValue& value,
                                        NumberLexemes numbers = NumberLexemes::AsHeld);
// json_text_in_string_bytes of a JSON string holding `text`.
std::uint64_t string_text_in_string_bytes(std::string_view text);

}  // namespace orvanta::mcp
