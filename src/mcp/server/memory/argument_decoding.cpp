/*
 * Turns the JSON arguments of a tool call into typed values, driven by tables of ArgumentField.
 * The object readers match members to fields by name, run the field's own decode function, mark
 * the field in a `seen` vector and then look for required fields left unmarked; decode_arguments
 * also takes an array by position. The scalar and list decoders are building blocks for those
 * decode functions and phrase a wrong kind through invalid_type. Decoding stores as it goes and
 * may move values out of the JSON tree, so after a refusal earlier fields are already set and the
 * arguments may be partly emptied.
 */
#include "mcp/server/memory/argument_decoding.h"

#include <cmath>

#include <fmt/format.h>

#include "common/decimal_digits.h"
#include "common/float_text.h"
#include "mcp/server/memory/tool_frame.h"
#include "sql/json/json_text.h"
#include "sql/value/value_cast.h"

namespace orvanta::mcp {

namespace {

using sql::JsonValue;
using Kind = JsonValue::Kind;
using Presence = ArgumentField::Presence;

constexpr std::string_view kNotAnInteger = "expected an integer";

// An integer lexeme: an optional minus and digits only.
bool is_integer_text(std::string_view text) {
  // Only one minus is dropped, so "--5" fails on the second one and a lone "-" fails the emptiness
  // test below.
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The value of an integer lexeme within 64 bits (signed when negative).
std::optional<std::string> integer_value_text(std::string_view text) {
  // Works on the text, not a double, so large ids are named digit for digit. "1e3" and "5.0" are
  // not integer lexemes and give none, which makes describe_number call them floating point.
  if (!is_integer_text(text)) return std::nullopt;
  const bool negative = text.front() == '-';
  const std::optional<std::uint64_t> magnitude =
      parse_decimal_digits(negative ? text.substr(1) : text);
  if (!magnitude) return std::nullopt;
  if (!negative) return std::to_string(*magnitude);
  // The negative range reaches one further than the positive signed one: magnitude
  // 9223372036854775808 (2^63) passes with a minus, 9223372036854775809 gives none. Without a
  // minus the whole unsigned 64-bit range is allowed.
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  if (*magnitude > kMinMagnitude) return std::nullopt;
  // "-0" is shown as "0", since prefixing the minus to a zero magnitude would name an integer that
  // does not exist.
  if (*magnitude == 0) return std::string("0");
  return "-" + std::to_string(*magnitude);
}

// Under Word the text is not looked at. Under Value an integer lexeme that fits 64 bits is quoted
// exactly; everything else, integers too large for that included, goes through a double and is
// shown as floating point.
std::string describe_number(const std::string& text, NumberNaming naming) {
  if (naming == NumberNaming::Word) return "number";
  if (std::optional<std::string> integer = integer_value_text(text))
    return fmt::format("integer `{}`", *integer);
  std::string shown;
  append_shortest_positional(shown, sql::parse_binary64(text).value_or(NAN), true);
  return fmt::format("floating point `{}`", shown);
}

// Integers within 2^53 - 1 however written; none for any other number.
std::optional<std::int64_t> safe_integer_of(const std::string& text) {
  // Plain integers are compared as integers; fractions and exponents take the double path further
  // down. So "9007199254740991" is accepted and "9007199254740992", also 16 digits, is refused by
  // the magnitude test rather than by the length test.
  if (is_integer_text(text)) {
    const bool negative = text.front() == '-';
    const std::string_view digits = std::string_view(text).substr(negative ? 1 : 0);
    if (digits.size() > 16) return std::nullopt;  // 2^53 - 1 has 16 digits
    const std::optional<std::uint64_t> magnitude = parse_decimal_digits(digits);
    if (!magnitude || *magnitude > static_cast<std::uint64_t>(kJsonSafeIntegerMax))
      return std::nullopt;
    // The magnitude is at most 2^53 - 1 here, so neither the cast nor the negation can overflow;
    // "-0" gives 0.
    const auto n = static_cast<std::int64_t>(*magnitude);
    return negative ? -n : n;
  }
  // Reached by texts such as "5.0" or "5e0", both giving 5, while "5.5" differs from its
  // truncation and gives none. The range test has to precede the final cast, because converting a
  // double that does not fit the integer type is undefined behaviour.
  const std::optional<double> x = sql::parse_binary64(text);
  if (!x || !std::isfinite(*x) || std::trunc(*x) != *x ||
      std::fabs(*x) > static_cast<double>(kJsonSafeIntegerMax))
    return std::nullopt;
  return static_cast<std::int64_t>(*x);
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_fields(std::span<const ArgumentField> fields) {
  if (fields.size() == 1) return fmt::format("`{}`", fields[0].name);
  if (fields.size() == 2) return fmt::format("`{}` or `{}`", fields[0].name, fields[1].name);
  std::string out = "one of ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", fields[i].name);
  }
  return out;
}

std::unexpected<DecodeError> unknown_field(std::string_view key,
                                          std::span<const ArgumentField> fields) {
  if (fields.empty())
    return std::unexpected(fmt::format("unknown field `{}`, there are no fields", key));
  return std::unexpected(
      fmt::format("unknown field `{}`, expected {}", key, expected_fields(fields)));
}

// Linear search by exact name. The pointer returned points into `fields`, which field_index relies
// on; null means the name is not in the table.
const ArgumentField* field_named(std::span<const ArgumentField> fields, std::string_view name) {
  for (const ArgumentField& field : fields)
    if (field.name == name) return &field;
  return nullptr;
}

// Decodes one present member; a nullable field's null leaves the default.
Result<void, DecodeError> decode_member(const ArgumentField& field, JsonValue& value) {
  if (value.is_null() && field.presence == Presence::Nullable) return {};
  return field.decode(value);
}

// `seen` runs parallel to `fields`. The first missing field in declaration order is the one
// reported. A Nullable field given as null counts as seen, though nothing was stored for it.
Result<void, DecodeError> check_required(std::span<const ArgumentField> fields,
                                         const std::vector<bool>& seen) {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!seen[i] && fields[i].presence == Presence::Required)
      return std::unexpected(fmt::format("missing field `{}`", fields[i].name));
  return {};
}

// Pointer subtraction, so `field` must be an element of this very span, not a copy; the callers
// pass what field_named returned for the same table.
std::size_t field_index(std::span<const ArgumentField> fields, const ArgumentField& field) {
  return static_cast<std::size_t>(&field - fields.data());
}

std::unexpected<DecodeError> invalid_length(std::size_t length, const ArgumentRecord& record) {
  const std::size_t n = record.fields.size();
  return std::unexpected(fmt::format("invalid length {}, expected {} with {} element{}", length,
                                     record.name, n, n == 1 ? "" : "s"));
}

// Element i belongs to field i. Fields beyond the end of the array keep their defaults unless
// Required; with fields (Required, Defaulted) the array [7] is accepted and [] gives "invalid
// length 0".
Result<void, DecodeError> decode_positional(JsonValue::Array& elements,
                                            const ArgumentRecord& record) {
  const std::span<const ArgumentField> fields = record.fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i < elements.size()) {
      ORV_CHECK(decode_member(fields[i], elements[i]));
    } else if (fields[i].presence == Presence::Required) {
      return invalid_length(i, record);
    }
  }
  // Checked after the loop, so a wrong value among the expected elements is reported ahead of the
  // surplus ones.
  if (elements.size() > fields.size()) return invalid_length(elements.size(), record);
  return {};
}

std::unexpected<DecodeError> not_a_record(const JsonValue& arguments,
                                          const ArgumentRecord& record) {
  return std::unexpected(invalid_type(arguments, record.name));
}

}  // namespace

// Supplies the {given} part of invalid_type. Strings are quoted in full with JSON escapes, so a
// refusal message repeats the caller's text, whereas arrays and objects are named by kind alone.
std::string describe_json_value(const JsonValue& value, NumberNaming naming) {
  switch (value.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Number: return describe_number(value.number_text(), naming);
    case Kind::String: {
      std::string out = "string ";
      sql::append_json_string(out, value.as_string());
      return out;
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

std::string invalid_type(const JsonValue& value, std::string_view expected, NumberNaming naming) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value, naming), expected);
}

// Two different refusals: a value that is no number is described by kind, while a number that is
// fractional or beyond 2^53 - 1 gets the fixed text without its value.
Decoded<std::int64_t> decode_safe_integer(const JsonValue& value, NumberNaming naming) {
  if (value.kind() != Kind::Number)
    return std::unexpected(invalid_type(value, "a JSON number", naming));
  const std::optional<std::int64_t> n = safe_integer_of(value.number_text());
  if (!n) return std::unexpected(DecodeError(kNotAnInteger));
  return *n;
}

// Repeats the kind test and the conversion instead of calling decode_safe_integer, because the
// refusal of an unsuitable number must mention null as well.
Decoded<std::optional<std::int64_t>> decode_optional_safe_integer(const JsonValue& value,
                                                                  NumberNaming naming) {
  if (value.is_null()) return std::optional<std::int64_t>();
  if (value.kind() != Kind::Number)
    return std::unexpected(invalid_type(value, "a JSON number", naming));
  const std::optional<std::int64_t> n = safe_integer_of(value.number_text());
  if (!n) return std::unexpected(DecodeError("expected an integer or null"));
  return n;
}

// The list is refused as a whole on the first unsuitable element, and the message does not say
// which position it had. An empty array gives an empty list.
Decoded<std::vector<std::int64_t>> decode_id_list(const JsonValue& value) {
  if (value.kind() != Kind::Array) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::int64_t> ids;
  ids.reserve(value.as_array().size());
  for (const JsonValue& element : value.as_array())
    ids.push_back(ORV_TRY(decode_safe_integer(element)));
  return ids;
}

// Range is not judged here: 1e39 exceeds the largest 32-bit float and comes back as infinity, so a
// caller that needs a finite value has to test for it, as atom_args_to_input does.
Decoded<float> decode_f32(const JsonValue& value, NumberNaming naming) {
  if (value.kind() != Kind::Number) return std::unexpected(invalid_type(value, "f32", naming));
  // A JSON number is always decimal syntax; the reader never refuses it.
  return sql::parse_binary32(value.number_text()).value_or(NAN);
}

Decoded<std::string> decode_string(const JsonValue& value, NumberNaming naming) {
  if (value.kind() != Kind::String) return std::unexpected(invalid_type(value, "a string", naming));
  return value.as_string();
}

Decoded<bool> decode_bool(const JsonValue& value, NumberNaming naming) {
  if (value.kind() != Kind::Bool) return std::unexpected(invalid_type(value, "a boolean", naming));
  return value.as_bool();
}

// Builds on decode_safe_integer, so 5.0 is accepted as 5 and numbers past 2^53 - 1 fail there with
// "expected an integer"; the u32 text is for integers between the two limits and for negative
// ones.
Decoded<std::uint32_t> decode_u32(const JsonValue& value) {
  const std::int64_t n = ORV_TRY(decode_safe_integer(value));
  if (n < 0 || n > std::int64_t{0xFFFFFFFF})
    return std::unexpected(DecodeError("integer is out of u32 range"));
  return static_cast<std::uint32_t>(n);
}

Decoded<std::vector<std::string>> decode_string_list(const JsonValue& value) {
  if (value.kind() != Kind::Array) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.as_array().size());
  for (const JsonValue& element : value.as_array()) out.push_back(ORV_TRY(decode_string(element)));
  return out;
}

// Moves the object out, so the member left behind in the arguments must not be read afterwards. On
// a refusal the value is untouched.
Decoded<JsonValue> decode_map(JsonValue& value, NumberNaming naming) {
  if (value.kind() != Kind::Object) return std::unexpected(invalid_type(value, "a map", naming));
  return std::move(value);
}

Result<void, DecodeError> decode_arguments(JsonValue& arguments, const ArgumentRecord& record) {
  if (arguments.kind() == Kind::Array) return decode_positional(arguments.as_array(), record);
  if (arguments.kind() != Kind::Object) return not_a_record(arguments, record);
  const std::span<const ArgumentField> fields = record.fields;
  std::vector<bool> seen(fields.size(), false);
  sql::JsonObject& members = arguments.as_object();
  for (std::size_t i = 0; i < members.size(); ++i) {
    // The key stays in the object while its value is decoded; decoders receive just the value, so
    // moving that out does not disturb the key.
    const std::string& key = members.members()[i].key;
    const ArgumentField* field = field_named(fields, key);
    // An unknown key ends the reading at once, before any later member is decoded and before
    // missing fields are looked for.
    if (field == nullptr) return unknown_field(key, fields);
    ORV_CHECK(decode_member(*field, members.value_at(i)));
    seen[field_index(fields, *field)] = true;
  }
  return check_required(fields, seen);
}

// Two passes are needed because the tag may stand anywhere among the members, and the field table
// is not known until it has been read.
Decoded<std::size_t> decode_tagged_arguments(JsonValue& arguments, std::string_view tag_field,
                                             std::span<const ArgumentVariant> variants) {
  if (arguments.kind() != Kind::Object)
    return std::unexpected(invalid_type(arguments, "a map", NumberNaming::Value));
  sql::JsonObject& members = arguments.as_object();
  const JsonValue* tag = nullptr;
  for (std::size_t i = 0; i < members.size(); ++i)
    if (members.members()[i].key == tag_field) tag = &members.value_at(i);
  if (tag == nullptr) return std::unexpected(fmt::format("missing field `{}`", tag_field));
  if (tag->kind() != Kind::String)
    return std::unexpected(invalid_type(*tag, "variant identifier"));
  // The count of variants serves as "none chosen", being one past the last valid index.
  std::size_t chosen = variants.size();
  for (std::size_t v = 0; v < variants.size(); ++v)
    if (variants[v].tag == tag->as_string()) chosen = v;
  if (chosen == variants.size()) {
    std::string names;
    for (std::size_t v = 0; v < variants.size(); ++v)
      names += fmt::format("{}`{}`", v == 0 ? "" : ", ", variants[v].tag);
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected one of {}", tag->as_string(), names));
  }
  const std::span<const ArgumentField> fields = variants[chosen].fields;
  std::vector<bool> seen(fields.size(), false);
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string& key = members.members()[i].key;
    // The tag is not in the variant's field table, so without this skip it would be refused as an
    // unknown field.
    if (key == tag_field) continue;
    const ArgumentField* field = field_named(fields, key);
    if (field == nullptr) return unknown_field(key, fields);
    ORV_CHECK(decode_member(*field, members.value_at(i)));
    seen[field_index(fields, *field)] = true;
  }
  ORV_CHECK(check_required(fields, seen));
  return chosen;
}

// The order of refusals is fixed by the passes: own members and own missing fields first, then the
// embedded ones, and unknown names last. An array is refused, since two records side by side have
// no single positional order.
Result<void, DecodeError> decode_arguments_with(JsonValue& arguments, const ArgumentRecord& own,
                                                const ArgumentRecord& embedded) {
  if (arguments.kind() != Kind::Object) return not_a_record(arguments, own);
  sql::JsonObject& members = arguments.as_object();
  std::vector<bool> own_seen(own.fields.size(), false);
  // Indices of the members that `own` does not name, kept in object order. A name present in both
  // records is taken by `own` and never reaches the embedded one.
  std::vector<std::size_t> set_aside;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const ArgumentField* field = field_named(own.fields, members.members()[i].key);
    if (field == nullptr) {
      set_aside.push_back(i);
      continue;
    }
    ORV_CHECK(decode_member(*field, members.value_at(i)));
    own_seen[field_index(own.fields, *field)] = true;
  }
  ORV_CHECK(check_required(own.fields, own_seen));

  std::vector<bool> embedded_seen(embedded.fields.size(), false);
  std::optional<std::size_t> first_unknown;
  for (std::size_t i : set_aside) {
    const ArgumentField* field = field_named(embedded.fields, members.members()[i].key);
    if (field == nullptr) {
      // Remembered rather than returned, so that a bad embedded value or a missing embedded field
      // is reported ahead of an unknown name. Of several unknown names the first is the one shown.
      if (!first_unknown) first_unknown = i;
      continue;
    }
    ORV_CHECK(decode_member(*field, members.value_at(i)));
    embedded_seen[field_index(embedded.fields, *field)] = true;
  }
  ORV_CHECK(check_required(embedded.fields, embedded_seen));
  if (first_unknown)
    return std::unexpected(
        fmt::format("unknown field `{}`", members.members()[*first_unknown].key));
  return {};
}

}  // namespace orvanta::mcp
