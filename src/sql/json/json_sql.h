// The gate between SQL values and JSON trees: JSON and JSONB values to trees
// and back.
//
// Layer: sql (JSON kernels). JSON values hold document text; JSONB values the
// encoded bytes (jsonb.h) in a shared buffer.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "sql/json/json_value.h"
#include "sql/value/value.h"

namespace orvanta::sql {

// The tree of a JSON or JSONB value; any other type (NULL included) is
// "type mismatch: expected JSON or JSONB, got {}".
Result<JsonValue, SqlError> json_from_sql_value(const Value& value, CancelPoll& poll);

// A JSON value (compact text) or a JSONB value (encoded bytes) of a tree;
// other targets fail with "cannot serialize JSON to {}".
Result<Value, SqlError> json_to_value(JsonValue tree, DataType target, CancelPoll& poll);
Result<Value, SqlError> json_to_value_uncancellable(JsonValue tree, DataType target);
// The same for a borrowed tree: JSON when `as_json`, JSONB otherwise.
Result<Value, SqlError> json_tree_to_value(const JsonValue& tree, bool as_json, CancelPoll& poll);

// The text of a scalar node ("null", "true", a number's lexeme, a string's
// text); none for arrays and objects.
Result<std::optional<std::string>, SqlError> json_scalar_text(const JsonValue& node, CancelPoll& poll);

// The text of an element found by `->>`, `#>>` and the text accessors: none
// for null, a string's content, the compact JSON text of anything else.
Result<std::optional<std::string>, SqlError> json_element_text(const JsonValue& node, CancelPoll& poll);

}  // namespace orvanta::sql
