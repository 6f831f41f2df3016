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

#include <cstddef>
#include <optional>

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

// The row position eval_expr reads for a column reference over `columns` (a
// bare name, or a qualified one other than new., old. and excluded., which a
// scope may route elsewhere), so that callers may read it directly; none for
// anything else or a name that does not resolve to one column.
std::optional<std::size_t> direct_column(const Expr& expr, const ColumnMap& columns);

}  // namespace orvanta::sql::eval
