// The JSON access, containment and path-deletion operators: `->`, `->>`,
// `#>`, `#>>`, `@>`, `<@` and `#-`.
//
// Layer: sql/eval. Neither operand is NULL here. The left operand must be
// JSON or JSONB and is checked before the right one. `->` and `->>` on JSONB,
// and `@>` / `<@` between two JSONB values, read the bytes in place; the
// others work on trees. JSON results take the left operand's type. A tripped
// flag is the interrupted error before anything else and after the result.
#pragma once

#include "common/result.h"
#include "sql/frontend/expr.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::eval {

Result<Value, SqlError> eval_json_access_operator(const Value& left, frontend::BinaryOperator op,
                                                  const Value& right, const CancelFlag* interrupt);

}  // namespace orvanta::sql::eval
