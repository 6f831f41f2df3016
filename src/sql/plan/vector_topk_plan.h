// Recognition of a vector-distance ORDER BY over one table, and the plan of
// the exact streaming top-k that answers it.
//
// Layer: sql/plan. The plan borrows its expressions from the statement, which
// must outlive it.
#pragma once

#include <cstdint>
#include <optional>

#include "common/result.h"
#include "sql/rows/table_schema.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql {
struct Expr;
}
namespace orvanta::sql::frontend {
struct SelectStmt;
}

namespace orvanta::sql::plan {

// The metric of a vector distance operator: <-> l2, <#> inner, <=> cosine.
enum class VectorOrderMetric : std::uint8_t { L2 = 0, Inner = 1, Cosine = 2 };

// `ORDER BY column <op> query LIMIT ...` as recognised: the metric, the
// VECTOR column and, when the right operand is a constant vector, that vector.
struct VectorOrderBy {
  VectorOrderMetric metric = VectorOrderMetric::L2;
  std::size_t column = 0;
  std::optional<std::vector<float>> query;  // none: evaluated per row
};

// Recognises the statement form the vector shapes answer: one ascending ORDER
// BY item whose expression is a vector operator with a VECTOR column of
// `table` on its left, a LIMIT, and no grouping, DISTINCT, joins, window
// functions or aggregates. None: not applicable. A constant query vector of
// another length than the column's is the only error: "ANN query vector dim
// {} does not match column dim {}".
Result<std::optional<VectorOrderBy>, SqlError> recognize_vector_order_by(
    const frontend::SelectStmt& select, const TableSchema& table);

struct VectorTopkPlan {
  const Expr* distance = nullptr;  // the ORDER BY expression, evaluated per row
  const Expr* filter = nullptr;    // the WHERE clause, or null
  std::uint64_t limit = 1;         // at least 1
  std::uint64_t offset = 0;
  bool nulls_first = true;         // NULL distances sort first
};

// The exact top-k plan of a statement in the recognised form: LIMIT and
// OFFSET are evaluated (errors end the planning; negative counts act as 0) and
// a LIMIT of 0 is not applicable. The right operand is not evaluated.
Result<std::optional<VectorTopkPlan>, SqlError> plan_exact_vector_topk(
    const frontend::SelectStmt& select, const TableSchema& table);

// Both steps in the order the shape choice takes them: the recognition (and
// its dimension check), then the exact plan.
Result<std::optional<VectorTopkPlan>, SqlError> plan_vector_topk_shape(
    const frontend::SelectStmt& select, const TableSchema& table);

}  // namespace orvanta::sql::plan
