// Whether a select-list expression holds a window-function call, seen through
// the node kinds from which the window step can lift calls: operators, IS
// [NOT] NULL, IS DISTINCT FROM, casts, call arguments, CASE, COALESCE, array
// literals and the operands of ANY/ALL over an expression. A call under any
// other kind (BETWEEN, IN lists, LIKE, COLLATE, FILTER, subqueries) is not
// seen: the evaluator refuses it there.
//
// Layer: sql/select. Recursion follows the tree's height, which the parser
// caps.
#pragma once

namespace orvanta::sql {
struct Expr;
}  // namespace orvanta::sql

namespace orvanta::sql::select {

bool expr_contains_window_function(const Expr& expr);

}  // namespace orvanta::sql::select
