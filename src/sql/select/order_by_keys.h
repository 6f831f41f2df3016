// ORDER BY keys: the value of every ORDER BY item for every row, the
// collation each item compares under, and the two single-column shortcuts
// that avoid building key vectors.
//
// Layer: sql/select. Two modes:
//   - source mode: every item is an expression over the source row (or, for
//     materialised results, an output position or name of that same row);
//   - output mode: items that name an output column (by position or name)
//     are filled from the projected rows after projection, the others are
//     evaluated on the source rows before it.
// Every loop over rows polls the cancel flag before rows 0, 256, 512, ...
// and once after the last; the first error ends the computation and the keys
// built so far are dropped.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/data_type.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"
#include "sql/value/value_compare.h"

namespace orvanta::sql {
class ColumnMap;
}  // namespace orvanta::sql

namespace orvanta::sql::frontend {
struct OrderByItem;
}  // namespace orvanta::sql::frontend

namespace orvanta::sql::select {

struct SelectContext;

// One key vector per row, in row order; each holds one value per item.
using SortKeys = std::vector<Row>;
// One collation per item; an item past the end compares as Binary.
using KeyCollations = std::vector<std::optional<Collation>>;

// NULLS FIRST / LAST when given, else NULLs first for ASC and last for DESC.
bool effective_nulls_first(const frontend::OrderByItem& item) noexcept;

// The direction and NULL placement of each item, in the form the value
// comparators take.
std::vector<sql::OrderByItem> sort_directions(std::span<const frontend::OrderByItem> items);

// "ORDER BY position {} out of range", one-based.
SqlError order_by_position_error(std::size_t zero_based);

// The column a lone item designates in `columns`: its output position, its
// output name (lower-cased) or a bare column reference that resolves; none
// when there is not exactly one item or it designates no column. Resolution
// failures give none (the general key computation reports them).
std::optional<std::size_t> single_sort_column(std::span<const frontend::OrderByItem> items,
                                              const ColumnMap& columns);

// A lone item over a column of Binary collation (or past the collation list):
// compared in place, no keys built.
std::optional<std::size_t> plain_sort_column(std::span<const frontend::OrderByItem> items,
                                             const ColumnMap& columns);

// A lone item over a column declared NoCase or Rtrim, or a COLLATE over a
// bare column that resolves: the column and the collation to fold under.
std::optional<std::pair<std::size_t, Collation>> collated_sort_column(
    std::span<const frontend::OrderByItem> items, const ColumnMap& columns);

// One prepared key per row for the collated shortcut: NULL, the folded text,
// or "not text" (the row values are compared with Value::cmp).
Result<std::vector<PreparedSortKey>, SqlError> collated_sort_keys(std::span<const Row> rows,
                                                                  std::size_t column,
                                                                  Collation collation,
                                                                  const CancelFlag* cancel);

// The value of one item for one row of `columns`: an output position or name
// copies that value, anything else evaluates the expression with the
// context's resolver.
Result<Value, SqlError> sort_key_of_item(const frontend::OrderByItem& item,
                                         std::span<const Value> row, const ColumnMap& columns,
                                         const SelectContext& context);

// Source-mode keys of all rows (also for materialised results, where output
// positions and names refer to the rows themselves).
Result<SortKeys, SqlError> compute_sort_keys(std::span<const Row> rows,
                                             std::span<const frontend::OrderByItem> items,
                                             const ColumnMap& columns,
                                             const SelectContext& context);

// Source-mode collations: an output position or a resolving output name takes
// that column's collation; otherwise the expression's COLLATE, else the
// declared collation of the column it names, else Binary.
KeyCollations order_by_collations(std::span<const frontend::OrderByItem> items,
                                  const ColumnMap& columns);

// ---- Output mode ----

// Step 1, before projection: items naming an output column get a NULL
// placeholder, the others are evaluated on the source rows.
Result<SortKeys, SqlError> pre_projection_sort_keys(std::span<const Row> rows,
                                                    std::span<const frontend::OrderByItem> items,
                                                    const ColumnMap& source_columns,
                                                    const SelectContext& context);

// Step 2, after projection (one projected row per key vector, same order):
// every item that resolves to an output column takes that column's value
// (NULL when the projected row is shorter).
Result<void, SqlError> bind_output_sort_keys(SortKeys& keys,
                                             std::span<const frontend::OrderByItem> items,
                                             std::span<const Row> projected,
                                             const ColumnMap& output_columns,
                                             const CancelFlag* cancel);

// Step 3: an item resolved to an output column takes that column's
// collation; any other takes its expression's COLLATE, else the declared
// collation of the source column it names, else Binary.
Result<KeyCollations, SqlError> output_sort_key_collations(
    std::span<const frontend::OrderByItem> items, const ColumnMap& output_columns,
    const ColumnMap& source_columns);

}  // namespace orvanta::sql::select
