/*
 * Carries an atom's arguments from JSON to the engine's input in two stages. atom_argument_fields
 * yields the table through which the argument readers fill an AtomArgs, checking kinds alone;
 * atom_args_to_input then judges the values, applies the defaults and moves the contents into a
 * mem::AtomInput. atom_input_properties announces the same eight members as a schema, so a change
 * to a field's name, null handling or range has to be made in all of these places.
 */
#include "mcp/server/memory/atom_input.h"

#include <cmath>

#include "mcp/server/json_members.h"
#include "mcp/server/memory/tool_frame.h"
#include "mem/atoms/atom_rows.h"

namespace orvanta::mcp {

namespace {

using sql::JsonObject;
using sql::JsonValue;
using Presence = ArgumentField::Presence;

constexpr std::size_t kMaxIdempotencyKeyChars = 256;
constexpr NumberNaming kNamed = NumberNaming::Value;


// Unicode scalar values of valid UTF-8: the bytes that are not continuation
// bytes.
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// minLength 1 announces only that the string is not empty; a string of blanks satisfies the schema
// and is refused later by is_blank.
JsonValue string_schema(std::string_view description) {
  JsonObject schema;
  schema.insert_or_assign("type", json_string("string"));
  schema.insert_or_assign("minLength", json_integer(1));
  return described(JsonValue::object(std::move(schema)), description);
}

JsonValue integer_schema(std::int64_t minimum, std::string_view description) {
  JsonObject schema;
  schema.insert_or_assign("type", json_string("integer"));
  schema.insert_or_assign("minimum", json_integer(minimum));
  schema.insert_or_assign("maximum", json_integer(kJsonSafeIntegerMax));
  return described(JsonValue::object(std::move(schema)), description);
}

JsonValue unit_interval_schema(std::string_view description) {
  JsonObject schema;
  schema.insert_or_assign("type", json_string("number"));
  schema.insert_or_assign("minimum", json_integer(0));
  schema.insert_or_assign("maximum", json_integer(1));
  return described(JsonValue::object(std::move(schema)), description);
}

}  // namespace

// The decoders hold references into `args`, so the record must stay where it is until decoding is
// done; an ArgumentRecord merely views the array returned here, which therefore has to be kept
// alive too. `kind` and `immutable` are Defaulted, so an explicit null is refused, while null for
// a Nullable member leaves its optional empty.
std::array<ArgumentField, 8> atom_argument_fields(AtomArgs& args) {
  const auto f32 = [](const JsonValue& v) { return decode_f32(v, kNamed); };
  const auto time = [](const JsonValue& v) { return decode_optional_safe_integer(v, kNamed); };
  const auto text = [](const JsonValue& v) { return decode_string(v, kNamed); };
  return {{
      {"text", Presence::Required, decode_into(args.text, text)},
      {"kind", Presence::Defaulted, decode_into(args.kind, text)},
      {"payload", Presence::Nullable, take_whole(args.payload)},
      {"importance", Presence::Nullable, decode_into(args.importance, f32)},
      {"confidence", Presence::Nullable, decode_into(args.confidence, f32)},
      {"expires_at", Presence::Nullable, decode_into(args.expires_at, time)},
      {"created_at", Presence::Nullable, decode_into(args.created_at, time)},
      {"immutable", Presence::Defaulted,
       decode_into(args.immutable, [](const JsonValue& v) { return decode_bool(v, kNamed); })},
  }};
}

Result<mem::AtomInput, McpToolError> atom_args_to_input(AtomArgs args) {
  if (is_blank(args.text)) return refuse_arguments("text must not be empty");
  if (is_blank(args.kind)) return refuse_arguments("kind must not be empty");
  // decode_f32 turns a number beyond the float range, such as 1e39, into infinity; this is where
  // it is caught. Any finite importance passes, negative ones included.
  if (args.importance && !std::isfinite(*args.importance))
    return refuse_arguments("importance must be finite");
  if (args.confidence &&
      (!std::isfinite(*args.confidence) || *args.confidence < 0 || *args.confidence > 1))
    return refuse_arguments("confidence must be finite and between 0 and 1");
  // created_at has no such test, since an event may lie before 1970 and its time is signed.
  if (args.expires_at && *args.expires_at < 0)
    return refuse_arguments("expires_at must be non-negative");
  // Nothing is moved out of `args` until all checks have passed. Absent members become a null
  // payload, importance 0 (stored as `score`) and confidence 1; absent times stay empty.
  mem::AtomInput input;
  input.kind = std::move(args.kind);
  input.text = std::move(args.text);
  input.payload = args.payload ? std::move(*args.payload) : JsonValue::null();
  input.score = args.importance.value_or(0.0F);
  input.confidence = args.confidence.value_or(1.0F);
  input.created_at = args.created_at;
  input.expires_at = args.expires_at;
  input.immutable = args.immutable;
  return input;
}

Result<void, McpToolError> validate_idempotency_key(std::string_view key) {
  if (is_blank(key)) return refuse_arguments("idempotency_key must not be empty");
  // 256 two-byte characters make 512 bytes and still pass.
  if (scalar_count(key) > kMaxIdempotencyKeyChars)
    return refuse_arguments("idempotency_key must be at most 256 characters");
  return {};
}

JsonObject atom_input_properties() {
  JsonObject properties;
  properties.insert_or_assign("text", string_schema("the content to remember"));
  properties.insert_or_assign("kind", string_schema("atom kind (default 'fact')"));
  // An empty schema object admits any JSON value, null among them, so unlike the other Nullable
  // members the payload needs no nullable_schema.
  properties.insert_or_assign(
      "payload", described(JsonValue::object({}), "arbitrary JSON stored with the atom"));
  properties.insert_or_assign("importance", nullable_schema(f32_schema()));
  properties.insert_or_assign(
      "confidence", nullable_schema(unit_interval_schema("confidence 0..1 (default 1)")));
  properties.insert_or_assign(
      "expires_at",
      nullable_schema(integer_schema(0, "TTL: epoch micros after which the atom is stale")));
  properties.insert_or_assign(
      "created_at",
      nullable_schema(integer_schema(
          -kJsonSafeIntegerMax, "signed event time in Unix epoch micros (default: current time)")));
  JsonObject immutable;
  immutable.insert_or_assign("type", json_string("boolean"));
  properties.insert_or_assign(
      "immutable", described(JsonValue::object(std::move(immutable)),
                             "protect from eviction except purge_region (default false)"));
  return properties;
}

}  // namespace orvanta::mcp
