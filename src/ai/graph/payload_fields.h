// Reading the members of belief-graph payloads by the graph's lenient rules:
// required members fail with a malformed-payload error naming the key, the
// others fall back to a default. `kind` is the static atom-kind text that
// the error names.
//
// Layer: ai.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/graph/graph_error.h"
#include "common/result.h"
#include "sql/json/json_value.h"

namespace orvanta::ai {

// The member as a string; "missing string '{key}'" otherwise.
Result<const std::string*, GraphError> required_string(const sql::JsonValue& payload,
                                                       const char* kind, std::string_view key);
// The member as a non-negative integer that fits in 64 bits; "missing
// integer '{key}'" otherwise.
Result<std::uint64_t, GraphError> required_u64(const sql::JsonValue& payload, const char* kind,
                                               std::string_view key);
// The position of the member's text among `names` (an enumeration's names
// in code order): "missing string '{key}'" when it is not a string,
// "unknown {key} '{text}'" when no name matches.
Result<std::size_t, GraphError> required_name(const sql::JsonValue& payload, const char* kind,
                                              std::string_view key,
                                              std::span<const std::string_view> names);
// The position of `name` among `names`, or none.
std::optional<std::size_t> index_of_name(std::span<const std::string_view> names,
                                         std::string_view name) noexcept;
// The enumerator whose code is that position.
template <class Enum>
std::optional<Enum> enum_from_name(std::span<const std::string_view> names,
                                   std::string_view name) noexcept {
  const std::optional<std::size_t> index = index_of_name(names, name);
  return index ? std::optional<Enum>(static_cast<Enum>(*index)) : std::nullopt;
}

// The member as a non-negative integer that fits in 64 bits, or none.
std::optional<std::uint64_t> optional_u64(const sql::JsonValue& payload, std::string_view key);
// The low 32 bits of such a member; 0 for anything else.
std::uint32_t low_u32_or_zero(const sql::JsonValue& payload, std::string_view key);
// The member when it is a string, or none.
std::optional<std::string> optional_string(const sql::JsonValue& payload, std::string_view key);
// The member when it is a boolean, else false.
bool bool_or_false(const sql::JsonValue& payload, std::string_view key);
// The string elements of an array member, in order; empty for anything else.
std::vector<std::string> string_elements(const sql::JsonValue& payload, std::string_view key);

// Builders of payload values: an optional string or id as JSON null when
// absent, a list of strings as an array, and an object from its members.
sql::JsonValue json_optional_text(const std::optional<std::string>& text);
sql::JsonValue json_optional_unsigned(const std::optional<std::uint64_t>& n);
sql::JsonValue json_text_array(const std::vector<std::string>& items);
// An object of the members, sorted by key (a later duplicate wins).
sql::JsonValue json_object_of(sql::JsonObject::Members members);
// A JSON number with the shortest text that reads back as the same double;
// null when not finite. `force_point` writes integral values with ".0"
// (0.0, 3.0), as scores are.
sql::JsonValue json_number_f64(double x, bool force_point = false);
// The number's value when it converts to a finite double; none otherwise
// (not a number, or out of range).
std::optional<double> finite_f64(const sql::JsonValue& value);

}  // namespace orvanta::ai
