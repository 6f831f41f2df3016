// What the JSON operator and function bodies share: the cancellation frame of
// one evaluation and the result type a function's name selects.
//
// Layer: sql/eval, internal to the JSON bodies.
#pragma once

#include <string_view>

#include "common/result.h"
#include "sql/json/json_value.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::eval {

// Runs `body(poll)` under one poll context: the flag is tested before and
// once more after the result is built, so a result found after a trip is
// dropped.
template <class Body>
Result<Value, SqlError> json_checked_call(const CancelFlag* flag, Body&& body) {
  CancelPoll poll(flag);
  ORV_CHECK(poll.check());
  Value out = ORV_TRY(body(poll));
  ORV_CHECK(poll.check());
  return out;
}

inline bool is_json_value(const Value& v) { return v.is(TypeTag::Json) || v.is(TypeTag::Jsonb); }

// JSONB for a name beginning "JSONB_" or ending "_JSONB", JSON otherwise.
inline DataType json_result_type(std::string_view name) {
  return name.starts_with("JSONB_") || name.ends_with("_JSONB") ? TypeTag::Jsonb : TypeTag::Json;
}

}  // namespace orvanta::sql::eval
