// `@@` over full-text operands.
//
// Layer: sql/eval. `||` of two tsvectors is declared with the other extension
// operators (extension_operators.h) and defined beside this.
#pragma once

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::eval {

// `@@` of two non-NULL operands whose left one is not JSON or JSONB (those
// make it the path match): TSVECTOR @@ TSQUERY and TSQUERY @@ TSVECTOR match
// directly; a TEXT document is read with TO_TSVECTOR and a TEXT query with
// PLAINTO_TSQUERY, both under "english". Other operand types are a type
// mismatch naming both.
Result<Value, SqlError> eval_text_search_match(const Value& left, const Value& right, const CancelFlag* interrupt);

}  // namespace orvanta::sql::eval
