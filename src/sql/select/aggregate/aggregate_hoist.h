// Lifting aggregate calls out of select-list and ORDER BY expressions, so
// that their values can be computed per group and appended to each group row.
//
// Layer: sql/select. Used where window functions run over a grouped query:
// the grouped rows carry the aggregate values after the source columns, and
// the rewritten expressions read them back by position.
#pragma once

#include <cstddef>
#include <vector>

namespace orvanta::sql {
struct Expr;
class ColumnMap;
}  // namespace orvanta::sql

namespace orvanta::sql::select {

// Replaces every aggregate call in `expr` (an aggregate-named Function with
// its argument count, or COUNT(*)) by an InputRef to position row_width + k,
// k being the call's index in `hoisted`, and appends the call as it stood.
// The InputRef carries the call's collation (its explicit COLLATE, else the
// declared collation of the column it reads through casts, else Binary).
// Descends through operators, IS [NOT] NULL, IS DISTINCT FROM, COLLATE,
// call arguments and FILTER, IN lists and sets, BETWEEN, LIKE, CASE,
// COALESCE, CAST, array literals, ANY/ALL over an expression, and the
// arguments, PARTITION BY and ORDER BY of window calls; never into a
// subquery. Returns the number of calls hoisted from this expression.
std::size_t hoist_aggregate_calls(Expr& expr, std::vector<Expr>& hoisted, std::size_t row_width,
                                  const ColumnMap& columns);

}  // namespace orvanta::sql::select
