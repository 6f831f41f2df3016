// The JSON form of SQL values inside the JSON aggregates.
//
// Layer: sql/select. Elements convert as in the JSON constructors
// (value_to_json): a NaN or infinite REAL is "invalid value: non-finite
// number".
#pragma once

#include "common/result.h"
#include "sql/json/json_value.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::select {

Result<JsonValue, SqlError> aggregate_value_to_json(const Value& v, CancelPoll& poll);

// The member name of an object aggregate key: TEXT and JSON by their own text,
// anything else by its display text.
std::string aggregate_json_key(const Value& key);

}  // namespace orvanta::sql::select
