// `-` with a JSON or JSONB left operand: removes an object key, an array
// element by (negative-from-the-end) index, or every array string equal to a
// text. Any other combination returns the document unchanged. The result has
// the left operand's own type.
//
// Layer: sql/eval.
#pragma once

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::eval {

Result<Value, SqlError> json_delete(const Value& document, const Value& what,
                                    const CancelFlag* interrupt);

}  // namespace orvanta::sql::eval
