/*
 * Each reader looks up one member of a tool call's JSON arguments, checks its kind and converts
 * it, giving back a Result instead of throwing on a bad value. An absent member is an error only
 * for the required string; the optional readers turn it into a fallback, an empty list, false or
 * an empty optional. A member that is there but does not fit becomes a bad-arguments error naming
 * the tool and the key. The readers share no state, so they can be called in any order.
 */
#include "ai/tools/tool_args.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "llm/wire_json.h"
#include "sql/json/json_number.h"
#include "sql/value/value_cast.h"

namespace orvanta::ai {
namespace {

using sql::JsonValue;

// Builds the one message form the optional readers share: key "limit" with "an integer" gives
// "'limit' must be an integer".
ToolError refused(std::string_view tool, std::string_view key, std::string_view must_be) {
  return ToolError::bad_arguments(std::string(tool), fmt::format("'{}' must be {}", key, must_be));
}

}  // namespace

Result<std::string_view, ToolError> require_string_arg(const sql::JsonValue& arguments,
                                                       std::string_view key, std::string_view tool) {
  const std::string* text = llm::json_string_member(arguments, key);
  if (text == nullptr) {
    return std::unexpected(ToolError::bad_arguments(std::string(tool), fmt::format("missing string '{}'", key)));
  }
  // The view points at the string held inside `arguments`, so it must not be used after that value
  // is changed or destroyed.
  return std::string_view(*text);
}

Result<std::uint64_t, ToolError> optional_u64_arg(const sql::JsonValue& arguments, std::string_view key,
                                                  std::uint64_t fallback, std::string_view tool) {
  const JsonValue* member = llm::json_member(arguments, key);
  if (member == nullptr) return fallback;
  const std::optional<std::uint64_t> value = sql::json_number_u64(*member);
  if (!value) return std::unexpected(refused(tool, key, "an integer"));
  return *value;
}

Result<std::vector<std::string>, ToolError> optional_string_list_arg(const sql::JsonValue& arguments,
                                                                     std::string_view key,
                                                                     std::string_view tool) {
  const JsonValue* member = llm::json_member(arguments, key);
  if (member == nullptr) return std::vector<std::string>{};
  if (member->kind() != JsonValue::Kind::Array) return std::unexpected(refused(tool, key, "an array of strings"));
  std::vector<std::string> strings;
  strings.reserve(member->as_array().size());
  for (const JsonValue& item : member->as_array()) {
    // One wrong item refuses the whole list: ["a", 1] gives the error, not a list holding "a".
    if (item.kind() != JsonValue::Kind::String) return std::unexpected(refused(tool, key, "an array of strings"));
    strings.push_back(item.as_string());
  }
  return strings;
}

Result<bool, ToolError> optional_bool_arg(const sql::JsonValue& arguments, std::string_view key,
                                          std::string_view tool) {
  const JsonValue* member = llm::json_member(arguments, key);
  if (member == nullptr) return false;
  // Nothing is coerced: the number 1 and the string "true" are refused as well.
  if (member->kind() != JsonValue::Kind::Bool) return std::unexpected(refused(tool, key, "a boolean"));
  return member->as_bool();
}

Result<std::optional<float>, ToolError> optional_f32_arg(const sql::JsonValue& arguments,
                                                         std::string_view key, std::string_view tool) {
  const JsonValue* member = llm::json_member(arguments, key);
  // An empty optional inside a successful Result lets the caller tell "not given" from "given but
  // refused".
  if (member == nullptr) return std::optional<float>{};
  // A JSON number is plain decimal syntax; one beyond the binary64 range
  // (1e400) reads as an infinity and is refused.
  const std::optional<double> value =
      member->kind() == JsonValue::Kind::Number ? sql::parse_binary64(member->number_text()) : std::nullopt;
  // A member of another kind arrives here as an empty optional and an overflowing number as an
  // infinity, so one test refuses both.
  if (!value || !std::isfinite(*value)) return std::unexpected(refused(tool, key, "a number"));
  return std::optional<float>(static_cast<float>(*value));
}

Result<std::optional<std::int64_t>, ToolError> optional_i64_arg(const sql::JsonValue& arguments,
                                                                std::string_view key,
                                                                std::string_view tool) {
  const JsonValue* member = llm::json_member(arguments, key);
  if (member == nullptr) return std::optional<std::int64_t>{};
  if (member->kind() == JsonValue::Kind::Number) {
    // from_chars takes exactly an optional "-" and digits; a fraction or an
    // exponent is left unread and refuses the number.
    const std::string& text = member->number_text();
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both tests are needed. For "12.5" from_chars reports no error but stops after "12", so `end`
    // falls short of the text's end; for "9223372036854775808" it reads every digit but reports
    // out of range.
    if (error == std::errc() && end == text.data() + text.size()) return std::optional<std::int64_t>(value);
  }
  return std::unexpected(refused(tool, key, "an integer"));
}

std::string json_to_compact_text(const sql::JsonValue& value) { return llm::compact_json(value); }

}  // namespace orvanta::ai
