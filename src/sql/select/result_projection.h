// build_projection: evaluates a select list over the rows of a query's FROM
// scope and names the output columns.
//
// Layer: sql/select. Output names: an expression item is named by its alias,
// else by its SQL text (Expr::to_sql); a star item contributes the scope's
// column names. Most select lists are plain column lists, so three plans that
// reuse rows or move values are tried before the general one, which evaluates
// every item on every row:
//   - Star: exactly one `*`; the rows are the output, cut to the scope width.
//   - Identity: item i names scope column i for every i; the rows are the
//     output, cut to the scope width.
//   - Slots: every item maps to input positions no other item uses (`*`,
//     column references, InputRef); values are moved out of the input rows.
//   - General: expressions evaluated, star items copied.
// The scope's positions are the indexes of its columns. Rows may carry extra
// trailing values (hoisted aggregates, subquery slots) past the scope width.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "sql/select/query_result.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql {
struct TableColumn;
}  // namespace orvanta::sql

namespace orvanta::sql::frontend {
struct SelectItem;
}  // namespace orvanta::sql::frontend

namespace orvanta::sql::select {

struct SelectContext;

enum class ProjectionPlan : std::uint8_t { Star, Identity, Slots, General };

// The plan build_projection takes for this scope and select list (with or
// without a subquery resolver in the context).
ProjectionPlan choose_projection_plan(std::span<const TableColumn> scope,
                                      std::span<const frontend::SelectItem> items,
                                      bool has_resolver);

// The output names of a select list over a scope.
std::vector<std::string> projection_names(std::span<const TableColumn> scope,
                                          std::span<const frontend::SelectItem> items);

// Consumes the rows. Errors: cancellation, "plan error: input slot {} is
// outside the projection row", and every evaluation error; no partial
// result.
Result<QueryResult, SqlError> build_projection(std::span<const TableColumn> scope,
                                               std::span<const frontend::SelectItem> items,
                                               std::vector<Row> rows, const SelectContext& context);

}  // namespace orvanta::sql::select
