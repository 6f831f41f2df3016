// Column references bound to row positions once per statement, so that a
// clause evaluated over many rows looks no name up per row.
//
// Layer: sql/eval. A bound reference is an InputRef carrying the collation
// the column declares, which the evaluator and the collation rules read
// exactly as they read the named column: the bound clause answers what the
// written one answers, errors included, over rows in the same positions and
// with no subquery resolver in the evaluation environment.
#pragma once

#include <optional>

#include "sql/frontend/expr.h"

namespace orvanta::sql {
class ColumnMap;
}

namespace orvanta::sql::eval {

// A copy of `expr` in which every column reference that `columns` resolves
// reads its position directly. A reference that does not resolve (unknown or
// ambiguous) or that is qualified by NEW, OLD or EXCLUDED stays as written,
// to resolve or fail per row as before. None when `expr` holds a subquery or
// an OVER clause, whose references may name other scopes.
std::optional<Expr> bind_column_positions(const Expr& expr, const ColumnMap& columns);

}  // namespace orvanta::sql::eval
