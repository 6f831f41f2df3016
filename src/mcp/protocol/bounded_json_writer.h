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

}  // namespace orvanta::mcp
