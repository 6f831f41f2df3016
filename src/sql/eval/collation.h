// Which collation a comparison uses, and the SQL equality of CASE, IN and
// IS DISTINCT FROM.
//
// Layer: sql/eval. The rule: the explicit COLLATE of the left operand, else
// of the right; else the declared collation of the column the left operand
// names (even Binary: a left column decides), else of the right one. Only
// NoCase and Rtrim select a comparison other than byte order.
#pragma once

#include <optional>

#include "common/result.h"
#include "sql/value/data_type.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql {
struct Expr;
class ColumnMap;
}  // namespace orvanta::sql

namespace orvanta::sql::eval {

// The collation of the first COLLATE node of a depth-first, left-to-right
// walk (through operators, casts, call arguments, lists, CASE, ...); none
// without one. Never fails.
std::optional<Collation> expr_explicit_collation(const Expr& expr);

// The declared collation of the column the expression names, looking only
// through casts (IntervalLength survives only a cast to INTERVAL); none for
// anything else or a name that does not resolve.
std::optional<Collation> expr_column_collation(const Expr& expr, const ColumnMap& columns);

// The expression's explicit collation, else its column collation (raw: may be
// Binary or IntervalLength).
std::optional<Collation> expr_collation(const Expr& expr, const ColumnMap& columns);

// NoCase or Rtrim, or none, for a comparison of `left` with `right`.
std::optional<Collation> comparison_collation(const Expr& left, const Expr& right,
                                              const ColumnMap& columns);

// comparison_collation where it can matter: for two TEXT values. Any other
// pair compares the same under every collation, so the walk is skipped.
std::optional<Collation> text_comparison_collation(const Value& lv, const Value& rv, const Expr& left,
                                                   const Expr& right, const ColumnMap& columns);

// Two TEXT values under a collation compare with it; anything else through the
// `=` operator. True only for a TRUE answer (NULL is false).
Result<bool, SqlError> eval_equals(const Value& left, const Value& right,
                                   std::optional<Collation> collation);

// An INTERVAL, or an ARRAY holding one at any depth.
bool value_contains_interval(const Value& v);

}  // namespace orvanta::sql::eval
