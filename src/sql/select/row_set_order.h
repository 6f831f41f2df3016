// The ordering and cutting steps that finish a materialised result: ORDER BY
// over pre-computed key vectors, ORDER BY over the output columns of a set
// operation, and OFFSET / LIMIT.
//
// Layer: sql/select. Sorting is stable (equal keys keep their input order),
// works on a permutation of row indexes and moves every row once at the end;
// the comparators are not strict weak orders, so only orvanta::stable_sort is
// used. Every loop polls the cancel flag before items 0, 256, 512, ...
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "sql/cancel_flag.h"
#include "sql/data_type.h"
#include "sql/sql_error.h"
#include "sql/value.h"

namespace orvanta::sql {
struct Expr;
struct TableColumn;
namespace frontend {
struct OrderByItem;
}
}  // namespace orvanta::sql

namespace orvanta::sql::select {

// Sorts `rows` by `keys` (one key vector per row, one value per item): NULLs
// by the item's NULLS option (default: first ascending, last descending),
// TEXT pairs under the item's collation (Binary past the end of the list),
// everything else by Value::cmp. `keys` is consumed.
Result<void, SqlError> sort_rows_by_keys(std::vector<Row>& rows, std::vector<Row> keys,
                                         std::span<const frontend::OrderByItem> items,
                                         std::span<const Collation> collations,
                                         const CancelFlag* cancel);

// ORDER BY over finished output rows whose columns are `outputs` (name,
// position, collation): an item with an output position or output name takes
// that column; any other item is an expression over the output column names.
// "ORDER BY position {} out of range" (1-based) for a position past the
// columns; name and evaluation errors pass through.
Result<void, SqlError> order_output_rows(std::vector<Row>& rows, std::span<const TableColumn> outputs,
                                         std::span<const frontend::OrderByItem> items,
                                         const CancelFlag* cancel);

// A LIMIT or OFFSET expression evaluated with no row in scope; anything but an
// INTEGER (NULL included) is "type mismatch: expected INTEGER, got {}".
Result<std::int64_t, SqlError> row_count_value(const Expr& expr, const CancelFlag* cancel);

// OFFSET, then LIMIT; negative values count as 0.
Result<void, SqlError> apply_offset_limit(std::vector<Row>& rows, const std::optional<Expr>& offset,
                                          const std::optional<Expr>& limit, const CancelFlag* cancel);

// The cancellation error when the flag is set.
inline Result<void, SqlError> check_cancel(const CancelFlag* cancel) {
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  return {};
}
// The same, only before items 0, 256, 512, ... of a loop.
inline Result<void, SqlError> poll_cancel(const CancelFlag* cancel, std::size_t i) {
  if ((i & 0xFF) == 0) return check_cancel(cancel);
  return {};
}

}  // namespace orvanta::sql::select
