// The operators whose bodies belong to the JSON and full-text subsystems:
// the JSON access, containment, key and path operators, `||` with a JSON
// operand, `||` of two tsvectors, and `@@`.
//
// Layer: sql/eval. The JSON access, containment, key and path-deletion
// operators, JSON `||`, `||` of two tsvectors and `@@` over full-text operands
// (text_search_operators.h) are evaluated; an operator outside this family
// answers "unsupported: ..." naming it, and never gives a value.
#pragma once

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/frontend/expr.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::eval {

// The operators JsonGet .. JsonPathMatchTz on two non-NULL values.
Result<Value, SqlError> eval_json_builtin(const Value& left, frontend::BinaryOperator op,
                                          const Value& right, const CancelFlag* interrupt);
// `||` where either operand is JSON or JSONB.
Result<Value, SqlError> json_concat(const Value& left, const Value& right,
                                    const CancelFlag* interrupt);
// `||` of two TSVECTOR values (defined in text_search_operators.cpp).
Result<Value, SqlError> tsvector_concat(const Value& left, const Value& right,
                                        const CancelFlag* interrupt);

}  // namespace orvanta::sql::eval
