// Replacing subqueries by their results: the rebuilt expression holds a value
// where a subquery stood (a scalar subquery a Literal, EXISTS a BOOLEAN
// Literal, IN, = ANY and <> ALL an InSet, any other ANY/ALL an ARRAY
// BoundColumn), so the evaluator, which runs no subquery itself, can take it
// row by row.
//
// Layer: sql/select. The callback decides what a subquery gives; a callback
// that declines leaves the node in place for a later pass. The query of an
// IN, = ANY or <> ALL over a join reaches it marked members_only, the query
// of an EXISTS marked exists_only (frontend/query.h). A subquery inside
// a window call's arguments or inside an ARRAY [...] literal is never
// replaced. Recursion follows the tree's height, which the parser caps.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "common/result.h"
#include "sql/frontend/query.h"
#include "sql/select/row_set_relation.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::select {

// The result of one subquery (column names, rows, output collations), or none
// to decline it.
using ExprRewriteFn = std::function<Result<std::optional<NamedRelation>, SqlError>(const frontend::SelectStmt&)>;

// A rebuilt copy of `expr`; the input is left unchanged. Errors: those of the
// callback, "subquery must return exactly one column" (scalar, IN, ANY/ALL),
// "scalar subquery returned more than one row".
Result<Expr, SqlError> rewrite_expr(const Expr& expr, const ExprRewriteFn& rewrite);

// A copy of `select` whose WHERE, HAVING, select items, ORDER BY items, join
// conditions, GROUP BY items, LIMIT and OFFSET went through rewrite_expr, in
// that order. An
// unaliased item whose expression held a subquery keeps the name it had.
Result<frontend::SelectStmt, SqlError> rewrite_select_subqueries(const frontend::SelectStmt& select,
                                                                 const ExprRewriteFn& rewrite);

// Whether a subquery stands inside a CASE or COALESCE anywhere in `expr`,
// nested subqueries included: such an expression is evaluated lazily.
bool expr_has_lazy_subquery(const Expr& expr);

// The AND of the list, left-deep in list order; none for an empty list.
std::optional<Expr> conjoin(std::vector<Expr> conditions);

}  // namespace orvanta::sql::select
