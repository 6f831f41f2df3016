// Any SQL value as a JSON tree: the element conversion of the JSON
// constructors and of the JSON aggregates.
//
// Layer: sql (JSON kernels). NULL is null; INTEGER and REAL are numbers (a
// REAL in the shortest text that reads back, a whole one keeping ".0"); TEXT a
// string; BLOB a string of lower-case hex digit pairs; BOOLEAN true or false;
// date/time, interval and text-search values the string of their display
// text; JSON and JSONB their own tree; ARRAY an array of its converted
// elements; VECTOR an array of numbers, a non-finite element as null.
#pragma once

#include "common/result.h"
#include "sql/json/json_value.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql {

// Polls once per value and per VECTOR element; a REAL NaN or infinity is
// "non-finite number"; ARRAY values nested deeper than kJsonMaxDepth are
// refused as deeper JSON is.
Result<JsonValue, SqlError> value_to_json(const Value& value, CancelPoll& poll);

}  // namespace orvanta::sql
