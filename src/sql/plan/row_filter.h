// RowFilter: a WHERE clause prepared once per scan and applied to stored
// entries, deciding on as few decoded columns as it can.
//
// Layer: sql/plan. The filter's own columns are decoded first (a filter on one
// column reads only that cell of the row value, or only the key), the filter
// is evaluated over them by the expression evaluator, and only an entry that
// passes is completed with the remaining output columns. Because the verdict
// is always the evaluator's, a predicate tested on stored bytes answers
// exactly what the same WHERE clause answers on a decoded row, NULL rules and
// collations included. A filter that is one comparison of a column with a
// literal is tested on the one stored cell (or key item) before anything else
// is decoded, through the evaluator's own comparison. A row is true when its value is a BOOLEAN true, a
// non-zero INTEGER, or any other non-NULL value.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"
#include "sql/value/value.h"

namespace orvanta::sql {
struct Expr;
struct DecodePlan;
}  // namespace orvanta::sql

namespace orvanta::sql::plan {

class ColumnTestTree;
using EntryView = std::span<const std::uint8_t>;

class RowFilter {
 public:
  // `filter` (null: none) and `table` must outlive the RowFilter. `columns`
  // are the logical positions the output rows need (none: every column); the
  // rows are always full width, with NULL at the positions not decoded. A set
  // `interrupt` fails preparation with Interrupted.
  static Result<RowFilter, SqlError> prepare(const TableSchema& table, const Expr* filter,
                                             std::optional<std::span<const std::size_t>> columns,
                                             const CancelFlag* interrupt);
  RowFilter(RowFilter&&) noexcept;
  RowFilter& operator=(RowFilter&&) noexcept;
  ~RowFilter();

  // The output row of the entry when it passes the filter, else none.
  Result<std::optional<Row>, SqlError> apply(EntryView key, EntryView value) const;
  // The output row of the entry, without the filter.
  Result<Row, SqlError> decode(EntryView key, EntryView value) const;
  // The same into a row reused across entries (resized to full width when
  // needed): true when the entry passes and `row` holds its output row.
  Result<bool, SqlError> apply_into(EntryView key, EntryView value, Row& row) const;
  bool has_filter() const noexcept { return filter_ != nullptr; }
  // Whether apply_into answers the same on any thread, entries in any order,
  // once the statement's cells are installed there: the filter is tested
  // without the general evaluator, and no cell is computed from an
  // expression (a DEFAULT other than a literal, or a generated column).
  bool decodes_anywhere() const noexcept;

 private:
  RowFilter() = default;
  struct Comparison;
  // The decoded value of the compared column of an entry.
  Result<Value, SqlError> compared_value(EntryView key, EntryView value) const;
  const TableSchema* table_ = nullptr;
  const Expr* filter_ = nullptr;
  const CancelFlag* interrupt_ = nullptr;
  std::unique_ptr<DecodePlan> output_;  // every needed column
  std::unique_ptr<DecodePlan> filter_plan_;
  std::unique_ptr<DecodePlan> rest_;  // needed columns the filter plan leaves out
  std::unique_ptr<Comparison> comparison_;  // the single-comparison form, when it applies
  // The filter with its column references bound to row positions, which the
  // evaluator answers as it answers the filter; none when it cannot be bound.
  std::unique_ptr<Expr> bound_;
  // An AND / OR of one-column tests, answered without the evaluator's
  // dispatch (column_test_tree.h); it goes with the binding switch.
  std::unique_ptr<ColumnTestTree> tests_;
};

// Turns off (process-wide) the binding of filters' column references to
// row positions and the one-column test trees: each reference is then
// resolved by name per row, the general road the tests hold the bound one
// against. On by default.
void set_bound_row_filters_enabled(bool on) noexcept;
bool bound_row_filters_enabled() noexcept;

// Truth of a value that decides a row.
bool value_is_true(const Value& v);

}  // namespace orvanta::sql::plan
