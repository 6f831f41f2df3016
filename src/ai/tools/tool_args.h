// Readers of a tool call's arguments and the text form of a tool's JSON
// result, shared by the built-in tools.
//
// Layer: ai (tools). The arguments are the model's JSON exactly as sent: when
// they are not an object every member counts as absent. A member present with
// JSON null is present, and every optional reader refuses it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// `fallback` when absent; else a number written as digits only (no sign,
// fraction or exponent) within 64 bits, or BadArguments "'{key}' must be an
// integer".
Result<std::uint64_t, ToolError> optional_u64_arg(const sql::JsonValue& arguments, std::string_view key,
                                                  std::uint64_t fallback, std::string_view tool);

// Empty when absent; else an array of strings only, in order with repeats,
// or BadArguments "'{key}' must be an array of strings".
Result<std::vector<std::string>, ToolError> optional_string_list_arg(const sql::JsonValue& arguments,
                                                                     std::string_view key,
                                                                     std::string_view tool);

// False when absent; else true or false, or BadArguments "'{key}' must be a
// boolean".
Result<bool, ToolError> optional_bool_arg(const sql::JsonValue& arguments, std::string_view key,
                                          std::string_view tool);

// None when absent; else a number that reads as a finite 64-bit float,
// rounded to the nearest 32-bit float, or BadArguments "'{key}' must be a
// number".
Result<std::optional<float>, ToolError> optional_f32_arg(const sql::JsonValue& arguments,
                                                         std::string_view key, std::string_view tool);

// None when absent; else a number written as an optional "-" and digits
// within signed 64 bits (1e6 and 1000.0 are refused), or BadArguments
// "'{key}' must be an integer".
Result<std::optional<std::int64_t>, ToolError> optional_i64_arg(const sql::JsonValue& arguments,
                                                                std::string_view key,
                                                                std::string_view tool);

// Compact JSON text: no white space, object members in ascending byte order
// of their keys.
std::string json_to_compact_text(const sql::JsonValue& value);

}  // namespace orvanta::ai
