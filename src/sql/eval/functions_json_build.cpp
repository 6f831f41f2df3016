// The JSON constructors and modifiers: TO_JSON(B), ROW_TO_JSON(B),
// JSON(B)_BUILD_ARRAY, JSON(B)_BUILD_OBJECT, JSON_OBJECT, JSON(B)_SET,
// JSON(B)_INSERT and JSON(B)_STRIP_NULLS. The result type follows the name.
#include "sql/eval/function_call.h"
#include "sql/eval/json_call.h"
#include "sql/eval/json_keys.h"
#include "sql/json/json_modify.h"
#include "sql/json/json_path_access.h"
#include "sql/json/json_sql.h"
#include "sql/json/json_text.h"
#include "sql/json/value_to_json.h"

namespace orvanta::sql::eval {

namespace {

// A tree built by `build(poll)`, converted to the name's result type.
template <class Build>
Result<Value, SqlError> build_json(const FunctionCall& c, DataType type, Build&& build) {
  // One poll serves both the building and the conversion to the result type, and an error from
  // either ends the call.
  return json_checked_call(c.env.scope.interrupt, [&](CancelPoll& poll) -> Result<Value, SqlError> {
    return json_to_value(ORV_TRY(build(poll)), type, poll);
  });
}

Result<JsonValue, SqlError> object_from_pairs(std::span<const Value> args, CancelPoll& poll) {
  // Rejecting an odd count up front is what keeps args[i + 1] in range below: three arguments fail
  // here, while none at all pass and give an empty object.
  if (args.size() % 2 != 0) {
    return std::unexpected(invalid_value("jsonb_build_object requires an even number of arguments"));
  }
  JsonObject obj;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    ORV_CHECK(poll.poll());
    const Value& key = args[i];
    if (key.is_null()) continue;  // the pair is skipped, its value not converted
    // Keys of other types are named by their display text, so two keys of different types with the
    // same display text fall on one member.
    std::string name = key.is(TypeTag::Text) ? std::string(key.as_text()) : key.to_display();
    // A repeated key replaces the earlier value: the arguments 'a', 1, 'a', 2 give {"a":2}.
    obj.insert_or_assign(std::move(name), ORV_TRY(value_to_json(args[i + 1], poll)));
  }
  return JsonValue::object(std::move(obj));
}

// JSON_OBJECT of one array: elements taken in pairs of name and value, a last
// unpaired element ignored.
Result<JsonValue, SqlError> object_from_array(const Value& arg, CancelPoll& poll) {
  // Held non-const because the values are moved out of it into the new object below.
  JsonValue tree = ORV_TRY(json_from_sql_value(arg, poll));
  if (tree.kind() != JsonValue::Kind::Array) return std::unexpected(invalid_value("json_object expects text array"));
  JsonValue::Array& items = tree.as_array();
  JsonObject obj;
  // Testing i + 1 covers the unpaired tail and the empty array without subtracting from an
  // unsigned size. With five elements the pairs start at 0 and 2, and element 4 is left out.
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    ORV_CHECK(poll.poll());
    // Just the names must be strings; a value may be of any JSON kind and is taken over as it
    // stands. A later pair with the same name replaces the earlier one.
    if (items[i].kind() != JsonValue::Kind::String) {
      return std::unexpected(invalid_value("json_object key must be string"));
    }
    obj.insert_or_assign(items[i].as_string(), std::move(items[i + 1]));
  }
  return JsonValue::object(std::move(obj));
}

// JSON_OBJECT of a key list and a value list: every value a string.
Result<JsonValue, SqlError> object_from_lists(const Value& keys, const Value& values, CancelPoll& poll) {
  // json_key_list takes a lone TEXT as a list of one, so JSON_OBJECT('a', 'b') gives {"a":"b"}.
  std::vector<std::string> names = ORV_TRY(json_key_list(keys, poll));
  std::vector<std::string> texts = ORV_TRY(json_key_list(values, poll));
  // Names and values are paired by position, so equal lengths are what keeps texts[i] in range in
  // the loop.
  if (names.size() != texts.size()) {
    return std::unexpected(invalid_value("json_object: keys and values must be same length"));
  }
  JsonObject obj;
  for (std::size_t i = 0; i < names.size(); ++i) {
    ORV_CHECK(poll.poll());
    obj.insert_or_assign(std::move(names[i]), JsonValue::string(std::move(texts[i])));
  }
  return JsonValue::object(std::move(obj));
}

// JSON(B)_SET and JSON(B)_INSERT. Without a fourth argument create_missing is
// true and insert_after false; with one, only a BOOLEAN true sets the flag.
Result<Value, SqlError> set_or_insert(const FunctionCall& c, JsonSetMode mode) {
  // The type test guards as_boolean, so a NULL or a number as fourth argument counts as false; for
  // JSON_SET that switches off the creation which omitting the argument leaves on.
  const bool flag = c.args.size() < 4 ? mode == JsonSetMode::Set
                                      : c.args[3].is(TypeTag::Boolean) && c.args[3].as_boolean();
  return build_json(c, json_result_type(c.name), [&](CancelPoll& poll) -> Result<JsonValue, SqlError> {
    // Document, path and new value are converted in this order, so the first one that fails
    // decides which error is returned.
    JsonValue tree = ORV_TRY(json_from_sql_value(c.args[0], poll));
    const PathSteps steps = ORV_TRY(json_path_from_value(c.args[1], poll));
    const Value& v = c.args[2];
    // A TEXT value is parsed as JSON: '5' sets the number 5, a string needs its own quotes as in
    // '"x"', and a bare x is an error. Other types are converted from their SQL value.
    JsonValue value = v.is(TypeTag::Text) ? ORV_TRY(json_parse_text(v.as_text(), poll))
                                          : ORV_TRY(value_to_json(v, poll));
    ORV_CHECK(poll.check());
    // The edit works on the decoded tree, which is local to this call, so a failure halfway
    // discards the partly changed tree with it.
    ORV_CHECK(jsonb_set_at_path(tree, steps, std::move(value), mode, flag, poll));
    ORV_CHECK(poll.check());
    return tree;
  });
}

}  // namespace

Result<Value, SqlError> fn_to_json(const FunctionCall& c) {
  // A TEXT argument goes to value_to_json like any other type, whereas set_or_insert parses a TEXT
  // value as JSON.
  return build_json(c, json_result_type(c.name),
                    [&](CancelPoll& poll) { return value_to_json(c.args[0], poll); });
}

Result<Value, SqlError> fn_json_build_array(const FunctionCall& c) {
  return build_json(c, json_result_type(c.name), [&](CancelPoll& poll) -> Result<JsonValue, SqlError> {
    JsonValue::Array items;
    items.reserve(c.args.size());
    // Each argument gives one element in argument order. A NULL is converted too and not skipped,
    // so positions match the call; no arguments give an empty array.
    for (const Value& v : c.args) items.push_back(ORV_TRY(value_to_json(v, poll)));
    return JsonValue::array(std::move(items));
  });
}

Result<Value, SqlError> fn_json_build_object(const FunctionCall& c) {
  return build_json(c, json_result_type(c.name),
                    [&](CancelPoll& poll) { return object_from_pairs(c.args, poll); });
}

Result<Value, SqlError> fn_json_object(const FunctionCall& c) {
  // The result type is fixed to JSON here, where the other functions take it from the name they
  // were called by.
  return build_json(c, TypeTag::Json, [&](CancelPoll& poll) -> Result<JsonValue, SqlError> {
    // The argument count picks the form: one argument is an array of alternating names and values,
    // two are separate lists, and any other count, zero included, is an error.
    if (c.args.size() == 1) return object_from_array(c.args[0], poll);
    if (c.args.size() == 2) return object_from_lists(c.args[0], c.args[1], poll);
    return std::unexpected(invalid_value("json_object requires 1 or 2 arguments"));
  });
}

Result<Value, SqlError> fn_json_set(const FunctionCall& c) { return set_or_insert(c, JsonSetMode::Set); }

Result<Value, SqlError> fn_json_insert(const FunctionCall& c) { return set_or_insert(c, JsonSetMode::Insert); }

Result<Value, SqlError> fn_json_strip_nulls(const FunctionCall& c) {
  return build_json(c, json_result_type(c.name), [&](CancelPoll& poll) -> Result<JsonValue, SqlError> {
    JsonValue tree = ORV_TRY(json_from_sql_value(c.args[0], poll));
    ORV_CHECK(json_strip_nulls_in_place(tree, poll));
    return tree;
  });
}

}  // namespace orvanta::sql::eval
