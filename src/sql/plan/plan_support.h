// Small expression questions the planner and the scans share (internal to the
// plan layer).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "sql/frontend/expr.h"
#include "sql/rows/table_schema.h"

namespace orvanta::sql::plan {

// The column name of a plain or qualified column reference (the qualifier is
// ignored); none for any other node.
std::optional<std::string_view> column_ref_name(const Expr& e);

// The first column whose name equals `name` ignoring ASCII case.
std::optional<std::size_t> find_column(const TableSchema& table, std::string_view name);

// True when the expression does not depend on the current row: literals,
// bound values, parameters, and operators, casts and deterministic calls
// over them. Column references, aggregates, subqueries, window calls and
// volatile calls (frontend::is_deterministic_call) make it false.
bool expr_is_constant(const Expr& e);

// Structural identity: same node kinds, operators, literals and names
// spelled the same (qualifiers included).
bool expr_text_equal(const Expr& a, const Expr& b);

// A rendering under which expressions that differ only in the case of names,
// in dropped qualifiers or in the order of the operands of +, *, AND and OR
// are equal.
std::string normalized_expr_text(const Expr& e);

}  // namespace orvanta::sql::plan
