// Function-call lowering: which node a call f(...) becomes (Function,
// CountStar, WindowFunction, or the Case / Coalesce / call that IIF, COALESCE
// and NULLIF turn into), the call syntaxes refused, and where DISTINCT and
// FILTER may stand. Also the lowering of call arguments, OVER (...) and ORDER
// BY items, which windows and queries share.
//
// Layer: sql/frontend. Function names are ASCII upper case; whether a function
// exists is decided at evaluation, not here.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "sql/frontend/expr.h"
#include "sql/parser/ast.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::frontend {

Result<Expr, SqlError> lower_function_call(const parser::Function& call);

// The lowered arguments of a call; `count_star` marks COUNT(*), whose
// argument list is then empty.
struct CallArgs {
  std::vector<Expr> args;
  bool count_star = false;
};
Result<CallArgs, SqlError> lower_count_args(const std::string& name, std::span<const parser::FunctionArg> args);

Result<WindowSpec, SqlError> lower_window_spec(const parser::WindowSpec& spec);
Result<std::vector<OrderByItem>, SqlError> lower_order_by(std::span<const parser::OrderByExpr> items);
Result<OrderByItem, SqlError> lower_order_by_item(const parser::OrderByExpr& item);

}  // namespace orvanta::sql::frontend
