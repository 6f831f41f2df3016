/*
 * Converts between SQL values and JSON trees by dispatching on the type tag: JSON goes through the
 * text parser and writer, JSONB through the binary codec. The caller's CancelPoll is handed down
 * to the parsing, rendering and encoding calls, and some functions switch to a direct text writer
 * when it has no token. Failures come back as SqlError results.
 */
#include "sql/json/json_sql.h"

#include <fmt/core.h>

#include "sql/json/json_text.h"
#include "sql/json/jsonb.h"

namespace orvanta::sql {

namespace {

SqlError cannot_serialize(DataType target) {
  return invalid_value(fmt::format("cannot serialize JSON to {}", target.to_string()));
}

Result<Value, SqlError> encode_value(const JsonValue& tree, CancelPoll& poll) {
  Bytes out;
  ORV_CHECK(jsonb_encode(tree, out, poll));
  return Value::jsonb(std::move(out));
}

}  // namespace

Result<JsonValue, SqlError> json_from_sql_value(const Value& value, CancelPoll& poll) {
  switch (value.tag()) {
    case TypeTag::Json: return json_parse_text(value.as_json(), poll);
    case TypeTag::Jsonb: return jsonb_decode(value.shared_bytes(), poll);
    // SQL NULL lands here too, so a caller that wants NULL handled differently must test for it
    // first.
    default:
      return std::unexpected(SqlError::TypeMismatch{"JSON or JSONB", value.data_type().to_string()});
  }
}

Result<Value, SqlError> json_to_value(JsonValue tree, DataType target, CancelPoll& poll) {
  // Without a token, polling would be wasted work. The other function never calls back here, so
  // the two cannot loop.
  if (poll.token == nullptr) return json_to_value_uncancellable(std::move(tree), target);
  if (target.tag() == TypeTag::Json) return Value::json(ORV_TRY(render_json(tree, false, poll)));
  if (target.tag() == TypeTag::Jsonb) return encode_value(tree, poll);
  return std::unexpected(cannot_serialize(target));
}

Result<Value, SqlError> json_to_value_uncancellable(JsonValue tree, DataType target) {
  if (target.tag() == TypeTag::Json) {
    std::string out;
    out.reserve(128);
    ORV_CHECK(write_json_text(tree, out));
    return Value::json(out);
  }
  // jsonb_encode takes a poll in any case, so a default one is passed.
  CancelPoll none;
  if (target.tag() == TypeTag::Jsonb) return encode_value(tree, none);
  return std::unexpected(cannot_serialize(target));
}

Result<Value, SqlError> json_tree_to_value(const JsonValue& tree, bool as_json, CancelPoll& poll) {
  if (as_json) return Value::json(ORV_TRY(render_json(tree, false, poll)));
  return encode_value(tree, poll);
}

Result<std::optional<std::string>, SqlError> json_scalar_text(const JsonValue& node, CancelPoll& poll) {
  switch (node.kind()) {
    case JsonValue::Kind::String: return ORV_TRY(json_string_from_bytes(node.as_string(), poll));
    case JsonValue::Kind::Number: return node.number_text();
    case JsonValue::Kind::Null: return std::string("null");
    case JsonValue::Kind::Bool: return std::string(node.as_bool() ? "true" : "false");
    // A container is a successful result without text, not an error.
    default: return std::nullopt;
  }
}

Result<std::optional<std::string>, SqlError> json_element_text(const JsonValue& node, CancelPoll& poll) {
  switch (node.kind()) {
    // Differs from json_scalar_text, which gives the text "null" for the same node.
    case JsonValue::Kind::Null: return std::nullopt;
    case JsonValue::Kind::String: return ORV_TRY(json_string_from_bytes(node.as_string(), poll));
    default:
      if (poll.token != nullptr) return ORV_TRY(render_json(node, false, poll));
      std::string out;
      ORV_CHECK(write_json_text(node, out));
      return out;
  }
}

}  // namespace orvanta::sql
