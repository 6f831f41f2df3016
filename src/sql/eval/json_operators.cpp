// The JSON access operators and `||` with a JSON operand.
#include "sql/eval/json_operators.h"

#include "sql/eval/extension_operators.h"
#include "sql/eval/function_call.h"
#include "sql/eval/json_call.h"
#include "sql/json/json_containment.h"
#include "sql/json/json_modify.h"
#include "sql/json/json_path_access.h"
#include "sql/json/json_sql.h"
#include "sql/json/jsonb.h"
#include "sql/json/jsonb_access.h"

namespace orvanta::sql::eval {

namespace {

using Op = frontend::BinaryOperator;

// Evaluates the JSON access operators and `||` inside json_checked_call, which supplies the one
// cancel poll that is passed down through decoding, walking and encoding.
// eval_json_access_operator tests the left operand and then picks a helper by operator. get_one
// and contains have a road that reads JSONB bytes directly; otherwise the operands are decoded to
// trees, and the node found or the changed tree is turned back into a value. A lookup that finds
// nothing gives SQL NULL, not an error.
Value text_or_null(const std::optional<std::string>& text) {
  return text ? Value::text(*text) : Value();
}

// A found node as a value of the document's type, or as text.
Result<Value, SqlError> found_node(const JsonValue& node, const Value& document, bool as_text,
                                   CancelPoll& poll) {
  if (as_text) return text_or_null(ORV_TRY(json_element_text(node, poll)));
  return json_tree_to_value(node, document.is(TypeTag::Json), poll);
}

// `->` and `->>`: one member (TEXT) or element (INTEGER); JSONB in place.
Result<Value, SqlError> get_one(const Value& document, const Value& key, bool as_text, CancelPoll& poll) {
  if (document.is(TypeTag::Jsonb)) {
    // The lookup returns only an offset and a length, so these bytes must stay at hand to cut the
    // element out of them.
    const auto bytes = document.shared_bytes();
    std::optional<JsonbRange> found;
    if (key.is(TypeTag::Text)) {
      found = ORV_TRY(jsonb_object_field(bytes, key.as_text(), poll));
    } else if (key.is(TypeTag::Integer)) {
      found = ORV_TRY(jsonb_array_element(bytes, key.as_integer(), poll));
    }
    // A key that is neither TEXT nor INTEGER was never looked up, so it ends here as NULL too.
    if (!found) return Value();
    const auto element = bytes.subspan(found->offset, found->length);
    if (as_text) return text_or_null(ORV_TRY(jsonb_element_text(element, poll)));
    return jsonb_element_value(element, poll);
  }
  const JsonValue tree = ORV_TRY(json_from_sql_value(document, poll));
  // The node lies inside the tree, so the tree must stay alive and unchanged until found_node has
  // built the result.
  const JsonValue* node = ORV_TRY(json_path_step(tree, key, poll));
  if (node == nullptr) return Value();
  return found_node(*node, document, as_text, poll);
}

// `#>` and `#>>`.
Result<Value, SqlError> get_path(const Value& document, const Value& path, bool as_text, CancelPoll& poll) {
  // The document is decoded before the path, so if both are bad the document's error is the one
  // reported.
  const JsonValue tree = ORV_TRY(json_from_sql_value(document, poll));
  const PathSteps steps = ORV_TRY(json_path_from_value(path, poll));
  const JsonValue* node = ORV_TRY(json_tree_follow_path(tree, steps, poll));
  if (node == nullptr) return Value();
  return found_node(*node, document, as_text, poll);
}

// `@>` (`left_holds`: the left operand is the container) and `<@` (the right
// one is); either way the left operand is converted first.
Result<Value, SqlError> contains(const Value& left, const Value& right, bool left_holds, CancelPoll& poll) {
  // The byte road needs JSONB on both sides; a mixed pair of JSON and JSONB goes through trees.
  if (left.is(TypeTag::Jsonb) && right.is(TypeTag::Jsonb)) {
    const auto l = left.shared_bytes(), r = right.shared_bytes();
    // For `<@` the arguments change places, so the container is the first argument in either case.
    return Value::boolean(ORV_TRY(left_holds ? jsonb_contains(l, r, poll) : jsonb_contains(r, l, poll)));
  }
  const JsonValue l = ORV_TRY(json_from_sql_value(left, poll));
  const JsonValue r = ORV_TRY(json_from_sql_value(right, poll));
  return Value::boolean(ORV_TRY(left_holds ? json_contains(l, r, poll) : json_contains(r, l, poll)));
}

// `#-`.
Result<Value, SqlError> delete_path(const Value& document, const Value& path, CancelPoll& poll) {
  JsonValue tree = ORV_TRY(json_from_sql_value(document, poll));
  const PathSteps steps = ORV_TRY(json_path_from_value(path, poll));
  // Edits the tree in place, which is why it is not const here. On an error nothing is encoded.
  ORV_CHECK(json_delete_at_path(tree, steps, poll));
  return json_to_value(std::move(tree), document.data_type(), poll);
}

}  // namespace

Result<Value, SqlError> eval_json_access_operator(const Value& left, Op op, const Value& right,
                                                  const CancelFlag* interrupt) {
  return json_checked_call(interrupt, [&](CancelPoll& poll) -> Result<Value, SqlError> {
    // Tested inside the checked call, so a tripped flag is reported ahead of a wrong operand type.
    if (!is_json_value(left)) return std::unexpected(type_mismatch("JSON or JSONB", left));
    switch (op) {
      case Op::JsonGet: return get_one(left, right, false, poll);
      case Op::JsonGetText: return get_one(left, right, true, poll);
      case Op::JsonPath: return get_path(left, right, false, poll);
      case Op::JsonPathText: return get_path(left, right, true, poll);
      case Op::JsonContains: return contains(left, right, true, poll);
      case Op::JsonContainedBy: return contains(left, right, false, poll);
      // Any operator without a case above ends up here, so a new JSON operator needs its own case
      // or it would delete a path.
      default: return delete_path(left, right, poll);  // JsonDeletePath
    }
  });
}

Result<Value, SqlError> json_concat(const Value& left, const Value& right, const CancelFlag* interrupt) {
  return json_checked_call(interrupt, [&](CancelPoll& poll) -> Result<Value, SqlError> {
    JsonValue l = ORV_TRY(json_from_sql_value(left, poll));
    JsonValue r = ORV_TRY(json_from_sql_value(right, poll));
    // One JSONB operand is enough to make the result JSONB; two JSON operands give JSON.
    const DataType type = left.is(TypeTag::Jsonb) || right.is(TypeTag::Jsonb) ? TypeTag::Jsonb : TypeTag::Json;
    return json_to_value(ORV_TRY(json_concat_trees(std::move(l), std::move(r), poll)), type, poll);
  });
}

}  // namespace orvanta::sql::eval
