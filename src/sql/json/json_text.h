// JSON text: reading RFC 8259 text into a JsonValue and writing trees as
// compact or pretty text.
//
// Layer: sql (JSON kernels). Reading keeps number lexemes; objects come out in
// key order with the last of duplicate keys. Failures are InvalidValue
// "invalid JSON: <description> at line L column C"; a tripped cancel flag is
// always the interrupted error instead.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/wiping_string.h"
#include "sql/json/json_value.h"

namespace orvanta::sql {

// Containers may nest `max_depth` levels; SQL keeps kJsonMaxDepth, and only a
// reader of another format's frames (which allows more) passes a larger limit.
Result<JsonValue, SqlError> json_parse_text(std::string_view text, CancelPoll& poll,
                                            int max_depth = kJsonMaxDepth);

// Appends the compact text of a tree (no white space, members in key order).
// Fails only for a tree nested deeper than kJsonMaxDepth. `String` is
// std::string, or WipingString for plaintext that must leave no outgrown
// block behind.
template <class String>
Result<void, SqlError> write_json_text(const JsonValue& tree, String& out);

// Compact text, or pretty text (two-space indent, ": " after keys) when
// `pretty`; tests the cancel flag before each 8,192 bytes of output.
Result<std::string, SqlError> render_json(const JsonValue& tree, bool pretty, CancelPoll& poll);

// Appends a string as a quoted JSON string: '"' and '\\' escaped, the five
// short control escapes, \u00xx for other controls; everything else raw.
// `String` as for write_json_text.
template <class String>
void append_json_string(String& out, std::string_view s);

extern template Result<void, SqlError> write_json_text(const JsonValue&, std::string&);
extern template Result<void, SqlError> write_json_text(const JsonValue&, WipingString&);
extern template void append_json_string(std::string&, std::string_view);
extern template void append_json_string(WipingString&, std::string_view);

// A copy of UTF-8 bytes, chunked under the cancel flag.
Result<std::string, SqlError> json_string_from_bytes(std::string_view bytes, CancelPoll& poll);

}  // namespace orvanta::sql
