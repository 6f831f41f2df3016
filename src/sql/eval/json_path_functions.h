// The SQL/JSON path operators over a JSON or JSONB left operand.
//
// Layer: sql/eval.
#pragma once

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::eval {

// `@?` (`match` false: any item) and `@@` (`match` true: some item is the
// JSON true), with no variables and errors raised; `use_tz` for `@?_tz` and
// `@@_tz`, which answer as JSONB_PATH_EXISTS_TZ and JSONB_PATH_MATCH_TZ.
Result<Value, SqlError> json_path_operator(const Value& left, const Value& right, bool match, bool use_tz,
                                           const CancelFlag* interrupt);

}  // namespace orvanta::sql::eval
