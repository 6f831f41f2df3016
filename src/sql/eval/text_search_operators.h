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

// Whether `@@` of these operands is the text-search match: TSVECTOR or TEXT
// against TSQUERY or TEXT, or a TSQUERY against a TSVECTOR. A JSON or JSONB
// left operand makes it the path match.
bool is_text_search_match(const Value& left, const Value& right);

// The match of two non-NULL operands accepted by is_text_search_match: a
// TEXT document is read with TO_TSVECTOR and a TEXT query with
// PLAINTO_TSQUERY, both under "english".
Result<Value, SqlError> eval_text_search_match(const Value& left, const Value& right, const CancelFlag* interrupt);

}  // namespace orvanta::sql::eval
