// Ordering rows by ORDER BY: the full sort, the top-k selection, and the
// final reordering of the rows.
//
// Layer: sql/select. The ordering rule: items compare in order, the first
// unequal one decides; two NULLs are equal, one NULL goes first when the
// item's effective NULL placement says so (DESC does not invert it); two TEXT
// values compare under the item's collation, anything else by Value::cmp;
// DESC inverts non-NULL results. Rows equal on every item keep their input
// order, in the full sort and in top-k alike (top-k breaks ties by input
// position, so it always returns exactly the first k rows of the full sort).
//
// Rows never move while sorting: a permutation of row indexes is ordered and
// the rows move once at the end. With a cancel flag every step polls it (every
// 256 comparisons or rows) and stops with "storage error: the operation was
// cancelled"; the rows are then as they were before the call. The comparators
// are not strict weak orders (NaN, INTEGER against REAL), so only our own
// selection and merge sort are used: they stay in bounds whatever they are
// told.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/select/order_by_keys.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql {
class ColumnMap;
struct TableColumn;
}  // namespace orvanta::sql

namespace orvanta::sql::select {

struct SelectContext;

// Moves rows[permutation[i]] for i < k into positions 0..k-1 and truncates the
// list to k. The permutation must name distinct rows. On cancellation every
// taken row is put back and the list is left untouched.
Result<void, SqlError> apply_row_permutation(std::vector<Row>& rows,
                                             std::span<const std::size_t> permutation,
                                             std::size_t k, const CancelFlag* cancel);

// Source mode: orders `rows` (laid out as `columns`) by the items and keeps the
// first `limit` rows (all rows without a limit). A lone plain column builds no
// keys; a lone NoCase/Rtrim column folds each text once; with a subquery
// resolver the keys are always evaluated into vectors. Key errors are returned
// before any row moves.
Result<void, SqlError> sort_rows(std::vector<Row>& rows,
                                 std::span<const frontend::OrderByItem> order_by,
                                 const ColumnMap& columns, std::optional<std::size_t> limit,
                                 const SelectContext& context);

// Orders rows by prepared key vectors (keys[i] belongs to rows[i]) and keeps
// the first `limit` rows (all without a limit).
Result<void, SqlError> select_top_k_rows(std::vector<Row>& rows, const SortKeys& keys,
                                         std::span<const frontend::OrderByItem> order_by,
                                         const KeyCollations& collations,
                                         std::optional<std::size_t> limit,
                                         const CancelFlag* cancel);

// The ORDER BY of a materialised result: sorts all rows, whose columns
// `output_columns` describes; items may name output positions and names.
// An output position not below the number of output columns fails with
// "ORDER BY position {} out of range" even when there are no rows.
Result<void, SqlError> select_top_rows(std::vector<Row>& rows,
                                       std::span<const frontend::OrderByItem> order_by,
                                       std::span<const TableColumn> output_columns,
                                       const SelectContext& context);

}  // namespace orvanta::sql::select
