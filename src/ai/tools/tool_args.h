// Readers of a tool call's arguments and the text form of a tool's JSON
// result, shared by the built-in tools.
//
// Layer: ai (tools). The arguments are the model's JSON exactly as sent: when
// they are not an object every member counts as absent.
#pragma once

#include <string>
#include <string_view>

#include "ai/tools/tool.h"
#include "common/result.h"

namespace orvanta::sql {
class JsonValue;
}

namespace orvanta::ai {

// The text of the string member `key`; BadArguments "missing string '{key}'"
// under `tool` when the member is absent or not a string. The view borrows
// from `arguments`.
Result<std::string_view, ToolError> require_string_arg(const sql::JsonValue& arguments,
                                                       std::string_view key, std::string_view tool);

// Compact JSON text: no white space, object members in ascending byte order
// of their keys.
std::string json_to_compact_text(const sql::JsonValue& value);

}  // namespace orvanta::ai
