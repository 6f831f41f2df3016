// The one entry through which a function-call node is evaluated.
//
// Layer: sql/eval. The built-in scalar functions (functions_*.cpp) plug in
// behind eval_function_call; a name that is none of them is refused as
// "unsupported: scalar function: <NAME>" after the arguments have been
// evaluated (their errors come first).
#pragma once

#include <span>
#include <string_view>

#include "common/result.h"
#include "sql/eval/eval_context.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::eval {

// `name` is the upper-case name the tree carries; `args` the argument
// expressions, evaluated by the dispatcher left to right through
// eval_expr_in_context.
Result<Value, SqlError> eval_function_call(std::string_view name, std::span<const Expr> args,
                                           const EvalEnv& env);

}  // namespace orvanta::sql::eval
