// eval_expr: the value of one expression tree for the row an EvalEnv
// describes.
//
// Layer: sql/eval. One recursive function with an arm per expression kind.
// Operators evaluate both operands (no short-circuit); CASE, COALESCE and IN
// lists stop at the first decisive branch or element. Subqueries, aggregates
// and window functions are replaced by the layers above before evaluation;
// meeting one is an error. Nesting deeper than kMaxEvalDepth, or deeper than
// the thread's stack holds, is refused with "recursion limit exceeded"
// instead of exhausting the stack.
#pragma once

#include "common/result.h"
#include "sql/eval/eval_context.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::eval {

inline constexpr int kMaxEvalDepth = 2000;

Result<Value, SqlError> eval_expr(const Expr& expr, const EvalEnv& env);

// A child of the expression being evaluated: through eval_subexpr when the
// scope carries a session zone that is not installed yet, else eval_expr.
Result<Value, SqlError> eval_child(const Expr& expr, const EvalEnv& env);

// Whether a value counts as true for a searched CASE: BOOLEAN true, a non-zero
// INTEGER, or any other non-NULL value that is not BOOLEAN false.
bool case_condition_holds(const Value& v);

}  // namespace orvanta::sql::eval
