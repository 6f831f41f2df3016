// Decoding of the memory tools' arguments: one record-driven reader for every
// tool, so that every refusal text comes from one place, and the decoders of
// JSON-safe integers, id lists and 32-bit floats.
//
// Layer: mcp (server/memory). A decoding failure is its message; the tools
// report it as InvalidArguments unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/json/json_value.h"

namespace orvanta::mcp {

using DecodeError = std::string;
template <class T>
using Decoded = Result<T, DecodeError>;

// How a value is named in "invalid type: {given}, …": numbers as "number", or
// (the atom members) as "integer `5`" / "floating point `0.5`".
enum class NumberNaming : std::uint8_t { Word, Value };

// "null", "boolean `true`", "number" / "integer `5`" / "floating point `0.5`",
// `string "x"` (JSON escapes), "sequence", "map".
std::string describe_json_value(const sql::JsonValue& value, NumberNaming naming);
// "invalid type: {given}, expected {expected}".
std::string invalid_type(const sql::JsonValue& value, std::string_view expected,
                         NumberNaming naming = NumberNaming::Word);

// A JSON number of magnitude at most 2^53 - 1 with an integral value (5,
// 5.0, 5e0); "expected an integer" for any other number.
Decoded<std::int64_t> decode_safe_integer(const sql::JsonValue& value,
                                          NumberNaming naming = NumberNaming::Word);
// Null gives none; other numbers as decode_safe_integer, refused with
// "expected an integer or null".
Decoded<std::optional<std::int64_t>> decode_optional_safe_integer(const sql::JsonValue& value,
                                                                  NumberNaming naming);
// An array of JSON-safe integers, order and repeats kept.
Decoded<std::vector<std::int64_t>> decode_id_list(const sql::JsonValue& value);
// The nearest 32-bit float; beyond its range an infinity.
Decoded<float> decode_f32(const sql::JsonValue& value, NumberNaming naming = NumberNaming::Word);
Decoded<std::string> decode_string(const sql::JsonValue& value,
                                   NumberNaming naming = NumberNaming::Word);
Decoded<bool> decode_bool(const sql::JsonValue& value, NumberNaming naming = NumberNaming::Word);
// decode_safe_integer within 0..=4294967295, else "integer is out of u32 range".
Decoded<std::uint32_t> decode_u32(const sql::JsonValue& value);
// An array of strings, order kept.
Decoded<std::vector<std::string>> decode_string_list(const sql::JsonValue& value);
// A JSON object, taken whole (moved out); any other value "expected a map".
Decoded<sql::JsonValue> decode_map(sql::JsonValue& value,
                                   NumberNaming naming = NumberNaming::Word);

// One field of an argument record.
struct ArgumentField {
  enum class Presence : std::uint8_t {
    Required,  // absent: "missing field `{}`"
    Defaulted, // absent: the record keeps its default; null goes to the decoder
    Nullable,  // absent or null: the record keeps its default
  };
  std::string_view name;
  Presence presence;
  // Stores the member's value in the record; may move out of it.
  std::function<Result<void, DecodeError>(sql::JsonValue&)> decode;
};

// A field decoder that stores what `decode` (value -> Decoded<T>) makes of
// the member in `slot`, which must outlive the decoding.
template <class T, class Decode>
auto decode_into(T& slot, Decode decode) {
  return [&slot, decode](sql::JsonValue& value) -> Result<void, DecodeError> {
    auto decoded = decode(value);
    if (!decoded) return std::unexpected(std::move(decoded).error());
    slot = std::move(*decoded);
    return {};
  };
}

// A field decoder that takes the member's value whole (moved out).
template <class T>
auto take_whole(T& slot) {
  return [&slot](sql::JsonValue& value) -> Result<void, DecodeError> {
    slot = std::move(value);
    return {};
  };
}

// A record's fields in declaration order, and its name for the texts of the
// positional form ("struct GetArgs").
struct ArgumentRecord {
  std::string_view name;
  std::span<const ArgumentField> fields;
};

// Decodes an arguments object member by member in key order: an unknown key
// is refused with "unknown field `{}`, expected …" listing the fields, and
// missing required fields are reported after every member has decoded. An
// array is read positionally, one element per field in declaration order.
Result<void, DecodeError> decode_arguments(sql::JsonValue& arguments,
                                           const ArgumentRecord& record);

// An object holding the record's own members beside the members of an
// embedded record (the atom members): own members decode first, then the
// embedded ones from what was set aside, then a member neither took is
// refused with "unknown field `{}`" alone.
Result<void, DecodeError> decode_arguments_with(sql::JsonValue& arguments,
                                                const ArgumentRecord& own,
                                                const ArgumentRecord& embedded);

// One variant of a tagged argument record: its tag text and its fields.
struct ArgumentVariant {
  std::string_view tag;
  std::span<const ArgumentField> fields;
};

// A tagged union in two passes: the member `tag_field` picks the variant
// (not a string: "invalid type: {}, expected variant identifier"; no such
// variant: "unknown variant `{}`, expected one of …"; absent: "missing field
// `{}`"), then the other members decode as the variant's fields, a member
// it lacks refused with "unknown field `{}`, expected …" (or ", there are no
// fields"). Values are described with NumberNaming::Value. Answers the
// index of the chosen variant.
Decoded<std::size_t> decode_tagged_arguments(sql::JsonValue& arguments,
                                             std::string_view tag_field,
                                             std::span<const ArgumentVariant> variants);

}  // namespace orvanta::mcp
