/*
 * Looks up members of a JSON payload, checks their type and range, and builds payload values for
 * writing. The required readers sit on top of the optional lookups and turn an absent result into
 * a MalformedPayload error, while the lenient ones replace it with a default, so a wrong type and
 * a missing key look the same to the caller.
 */
#include "ai/graph/payload_fields.h"

#include <fmt/core.h>

#include <cmath>

#include "common/float_text.h"
#include "llm/wire_json.h"
#include "sql/json/json_number.h"
#include "sql/value/value_cast.h"

namespace orvanta::ai {

using sql::JsonValue;

// The pointer refers to the string inside `payload`, so it is valid only while the payload lives
// unchanged.
Result<const std::string*, GraphError> required_string(const JsonValue& payload, const char* kind,
                                                       std::string_view key) {
  const std::string* text = llm::json_string_member(payload, key);
  if (text == nullptr) {
    return std::unexpected(
        GraphError::MalformedPayload{kind, fmt::format("missing string '{}'", key)});
  }
  return text;
}

Result<std::uint64_t, GraphError> required_u64(const JsonValue& payload, const char* kind,
                                               std::string_view key) {
  const std::optional<std::uint64_t> n = optional_u64(payload, key);
  // A negative number, a string and an absent key all end here with the same "missing integer"
  // text.
  if (!n) {
    return std::unexpected(
        GraphError::MalformedPayload{kind, fmt::format("missing integer '{}'", key)});
  }
  return *n;
}

Result<std::size_t, GraphError> required_name(const JsonValue& payload, const char* kind,
                                              std::string_view key,
                                              std::span<const std::string_view> names) {
  // Binds to the string held by the payload, not to a temporary, so `text` is still valid for the
  // error message below.
  const std::string& text = *ORV_TRY(required_string(payload, kind, key));
  const std::optional<std::size_t> index = index_of_name(names, text);
  if (!index) {
    return std::unexpected(
        GraphError::MalformedPayload{kind, fmt::format("unknown {} '{}'", key, text)});
  }
  return *index;
}

std::optional<std::size_t> index_of_name(std::span<const std::string_view> names,
                                         std::string_view name) noexcept {
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Exact and case-sensitive: "Pass" does not match "pass". Should a name appear twice, the
    // lower position wins.
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> optional_u64(const JsonValue& payload, std::string_view key) {
  const JsonValue* member = llm::json_member(payload, key);
  if (member == nullptr) return std::nullopt;
  return sql::json_number_u64(*member);
}

std::uint32_t low_u32_or_zero(const JsonValue& payload, std::string_view key) {
  // Wraps instead of failing: 4294967301, which is 2^32 + 5, reads as 5.
  return static_cast<std::uint32_t>(optional_u64(payload, key).value_or(0));
}

std::optional<std::string> optional_string(const JsonValue& payload, std::string_view key) {
  const std::string* text = llm::json_string_member(payload, key);
  if (text == nullptr) return std::nullopt;
  return *text;
}

bool bool_or_false(const JsonValue& payload, std::string_view key) {
  const JsonValue* member = llm::json_member(payload, key);
  // The kind is tested before as_bool() is called; the number 1 and the string "true" read as
  // false.
  return member != nullptr && member->kind() == JsonValue::Kind::Bool && member->as_bool();
}

std::vector<std::string> string_elements(const JsonValue& payload, std::string_view key) {
  std::vector<std::string> out;
  const JsonValue* member = llm::json_member(payload, key);
  if (member == nullptr || member->kind() != JsonValue::Kind::Array) return out;
  for (const JsonValue& item : member->as_array()) {
    // Other elements are skipped, so ["a", 1, "b"] yields "a" and "b", and positions may differ
    // from those in the array.
    if (item.kind() == JsonValue::Kind::String) out.push_back(item.as_string());
  }
  return out;
}

JsonValue json_optional_text(const std::optional<std::string>& text) {
  // An empty string that is present is written as "", which keeps it distinct from null.
  return text ? JsonValue::string(*text) : JsonValue::null();
}

JsonValue json_optional_unsigned(const std::optional<std::uint64_t>& n) {
  return n ? llm::json_unsigned(*n) : JsonValue::null();
}

JsonValue json_text_array(const std::vector<std::string>& items) {
  JsonValue::Array array;
  array.reserve(items.size());
  for (const std::string& item : items) array.push_back(JsonValue::string(item));
  return JsonValue::array(std::move(array));
}

JsonValue json_object_of(sql::JsonObject::Members members) {
  return JsonValue::object(sql::JsonObject::from_unsorted(std::move(members)));
}

JsonValue json_number_f64(double x, bool force_point) {
  if (!std::isfinite(x)) return JsonValue::null();
  std::string text;
  append_shortest_positional(text, x, force_point);
  return JsonValue::number(std::move(text));
}

std::optional<double> finite_f64(const JsonValue& value) {
  if (value.kind() != JsonValue::Kind::Number) return std::nullopt;
  const std::optional<double> x = sql::parse_binary64(value.number_text());
  // Covers a number such as 1e999 whether the parser reports it as no value or as infinity.
  if (!x || !std::isfinite(*x)) return std::nullopt;
  return x;
}

}  // namespace orvanta::ai
