// The JSON accessors and inspection functions: JSON_EXTRACT,
// JSON(B)_EXTRACT_PATH(_TEXT), JSON(B)_TYPEOF, JSON(B)_ARRAY_LENGTH,
// JSON(B)_OBJECT_LENGTH, JSON(B)_PRETTY and JSON_VALID. The type and length
// functions read JSONB in place.
#include <fmt/core.h>

#include "sql/eval/function_call.h"
#include "sql/eval/json_call.h"
#include "sql/json/json_path_access.h"
#include "sql/json/json_sql.h"
#include "sql/json/json_text.h"
#include "sql/json/jsonb.h"
#include "sql/json/jsonb_access.h"

namespace orvanta::sql::eval {

namespace {

// An absent text becomes SQL NULL, while a text that is present but empty stays an empty TEXT
// value.
Value optional_text(const std::optional<std::string>& text) { return text ? Value::text(*text) : Value(); }

// One EXTRACT_PATH step from `node`; none ends the walk with NULL.
Result<JsonValue*, SqlError> path_element_step(JsonValue& node, const Value& element, CancelPoll& poll) {
  // The nullptr here is a successful result that means "no node"; extract_path turns it into NULL,
  // while a real failure travels as the error of the Result.
  if (element.is_null()) return nullptr;
  // A path element need not be TEXT. Another type is matched by its display text, which then
  // serves as a member name or as index text, depending on the node reached.
  const std::string text = element.is(TypeTag::Text) ? std::string(element.as_text()) : element.to_display();
  // Objects come before the integer parse, so a key such as 0 is looked up as a member name here
  // and is not taken as a position.
  if (node.kind() == JsonValue::Kind::Object) return node.as_object().find(text);
  // A scalar has no children, so path elements that go past it give NULL instead of an error.
  if (node.kind() != JsonValue::Kind::Array) return nullptr;
  const auto index = ORV_TRY(json_path_index_text(text, poll));
  // Just arrays insist on an integer: the element a raises this error against [1,2], but against
  // {"b":1} it is a missing member and gives NULL.
  if (!index) return std::unexpected(invalid_value(fmt::format("array path key not integer: {}", text)));
  // An index for which the array has no position is a miss like an absent member, so it ends in
  // nullptr and not in an error.
  const auto at = json_array_position(node.as_array().size(), *index);
  return at ? &node.as_array()[*at] : nullptr;
}

// Walks one pointer down through the decoded document, an element at a time. The pointer refers
// into the local `tree`, which therefore has to stay alive and unmoved until the result is made.
// With no path elements the loop does not run and the whole document is the result.
Result<Value, SqlError> extract_path(const FunctionCall& c, bool as_text) {
  return json_checked_call(c.env.scope.interrupt, [&](CancelPoll& poll) -> Result<Value, SqlError> {
    JsonValue tree = ORV_TRY(json_from_sql_value(c.args[0], poll));
    JsonValue* node = &tree;
    for (const Value& element : c.args.subspan(1)) {
      ORV_CHECK(poll.poll());
      node = ORV_TRY(path_element_step(*node, element, poll));
      // The walk stops at the first miss, so the elements behind it are not examined: a
      // non-integer array key further along raises nothing.
      if (node == nullptr) return Value();
    }
    if (as_text) return optional_text(ORV_TRY(json_element_text(*node, poll)));
    JsonValue found = std::move(*node);  // the rest of the tree is dropped
    return json_to_value(std::move(found), json_result_type(c.name), poll);
  });
}

// The element count of an array (or members of an object) document; JSONB
// counted in place.
Result<Value, SqlError> container_length(const FunctionCall& c, bool object) {
  const char* message = object ? "jsonb_object_length called on non-object" : "jsonb_array_length called on non-array";
  return json_checked_call(c.env.scope.interrupt, [&](CancelPoll& poll) -> Result<Value, SqlError> {
    const Value& doc = c.args[0];
    if (doc.is(TypeTag::Jsonb)) {
      // The header alone tells the container type, so a document of the wrong kind is refused
      // before its children are counted.
      const JsonbHeader h = ORV_TRY(jsonb_read_header(doc.shared_bytes()));
      if (h.type != (object ? kJsonbObject : kJsonbArray)) return std::unexpected(invalid_value(message));
      return Value::integer(ORV_TRY(jsonb_child_count(doc.shared_bytes(), poll)));
    }
    // Anything but JSONB is decoded into a full tree first, so a decoding error is reported ahead
    // of the wrong-container message.
    const JsonValue tree = ORV_TRY(json_from_sql_value(doc, poll));
    if (tree.kind() != (object ? JsonValue::Kind::Object : JsonValue::Kind::Array)) {
      return std::unexpected(invalid_value(message));
    }
    const std::size_t n = object ? tree.as_object().size() : tree.as_array().size();
    return Value::integer(static_cast<std::int64_t>(n));
  });
}

}  // namespace

Result<Value, SqlError> fn_json_extract(const FunctionCall& c) {
  return json_checked_call(c.env.scope.interrupt, [&](CancelPoll& poll) -> Result<Value, SqlError> {
    const Value& path = c.args[1];
    // The path's type is tested before the document is decoded, so a path that is not TEXT is
    // reported even when the document is malformed too.
    if (!path.is(TypeTag::Text)) return std::unexpected(type_mismatch("TEXT path", path));
    const JsonValue tree = ORV_TRY(json_from_sql_value(c.args[0], poll));
    // The path is parsed after the document, so when both are malformed the document's error is
    // the one returned.
    const PathSteps steps = ORV_TRY(json_path_extract(path.as_text(), poll));
    const JsonValue* node = ORV_TRY(json_tree_follow_path(tree, steps, poll));
    if (node == nullptr) return Value();
    // The result is TEXT or NULL, unlike fn_json_extract_path, which returns a JSON or JSONB value
    // chosen by the function name.
    return optional_text(ORV_TRY(json_element_text(*node, poll)));
  });
}

Result<Value, SqlError> fn_json_extract_path(const FunctionCall& c) { return extract_path(c, false); }

Result<Value, SqlError> fn_json_extract_path_text(const FunctionCall& c) { return extract_path(c, true); }

Result<Value, SqlError> fn_json_typeof(const FunctionCall& c) {
  return json_checked_call(c.env.scope.interrupt, [&](CancelPoll& poll) -> Result<Value, SqlError> {
    const Value& doc = c.args[0];
    if (doc.is(TypeTag::Jsonb)) return Value::text(jsonb_type_name(ORV_TRY(jsonb_read_header(doc.shared_bytes())).type));
    return Value::text(json_kind_name(ORV_TRY(json_from_sql_value(doc, poll)).kind()));
  });
}

Result<Value, SqlError> fn_json_array_length(const FunctionCall& c) { return container_length(c, false); }

Result<Value, SqlError> fn_json_object_length(const FunctionCall& c) { return container_length(c, true); }

Result<Value, SqlError> fn_json_pretty(const FunctionCall& c) {
  return json_checked_call(c.env.scope.interrupt, [&](CancelPoll& poll) -> Result<Value, SqlError> {
    // The output is rendered anew from the tree, so the spacing of the input text does not carry
    // over.
    const JsonValue tree = ORV_TRY(json_from_sql_value(c.args[0], poll));
    return Value::text(ORV_TRY(render_json(tree, true, poll)));
  });
}

// TRUE when a TEXT or JSON argument parses as JSON; any other type is FALSE.
Result<Value, SqlError> fn_json_valid(const FunctionCall& c) {
  return json_checked_call(c.env.scope.interrupt, [&](CancelPoll& poll) -> Result<Value, SqlError> {
    const Value& v = c.args[0];
    if (!v.is(TypeTag::Text) && !v.is(TypeTag::Json)) return Value::boolean(false);
    auto parsed = json_parse_text(v.is(TypeTag::Text) ? v.as_text() : v.as_json(), poll);
    if (parsed) return Value::boolean(true);
    // InvalidValue is the one error read as "not JSON". Others, such as an interruption noticed by
    // the poll, are passed on; otherwise a cancelled statement would report FALSE for a document
    // that may be valid.
    if (parsed.error().is<SqlError::InvalidValue>()) return Value::boolean(false);
    return std::unexpected(std::move(parsed).error());
  });
}

}  // namespace orvanta::sql::eval
