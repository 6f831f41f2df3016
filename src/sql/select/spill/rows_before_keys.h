// The rows a spilling sink holds before it computes their sort keys.
//
// Layer: sql/select. A sink whose statement fits its budget hands its rows,
// as the scan gave them, to the in-memory road, which computes the keys
// itself: computing them as the rows arrive would be work thrown away. So
// the rows are held bare, charged as the heap holds them plus a value for
// each key they will carry, until that passes the budget; from then on the
// sink computes keys, first for the rows held, in arrival order, then for
// each row as it comes, so a key's error is met where it would have been.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/result.h"
#include "sql/rows/row_heap_bytes.h"
#include "sql/select/select_context.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::select {

class RowsBeforeKeys {
 public:
  RowsBeforeKeys(std::size_t budget, std::size_t keys_per_row)
      : budget_(budget), key_bytes_((keys_per_row + 1) * sizeof(Value) + sizeof(Row)) {}

  // Whether the rows passed the budget: they then go to the sorter.
  bool passed() const noexcept { return passed_; }

  // Holds `row`; true when the rows held now pass the budget (take them).
  bool hold(Row row) {
    held_bytes_ += row_bytes(row) + key_bytes_;
    rows_.push_back(std::move(row));
    passed_ = held_bytes_ > budget_;
    return passed_;
  }

  // The rows held, in arrival order.
  std::vector<Row> take() noexcept {
    std::vector<Row> out = std::move(rows_);
    rows_ = {};
    return out;
  }

 private:
  std::size_t budget_;
  std::size_t key_bytes_;
  std::uint64_t held_bytes_ = 0;
  bool passed_ = false;
  std::vector<Row> rows_;
};

// A sink's row: held while the rows fit, else given to `sort_row` (the held
// rows first, in order, once they pass the budget).
template <class SortRow>
Result<void, SqlError> hold_or_sort(RowsBeforeKeys& waiting, Row& row, const CancelFlag* cancel, SortRow&& sort_row) {
  if (waiting.passed()) return sort_row(std::move(row));
  if (!waiting.hold(std::move(row))) return {};
  std::vector<Row> rows = waiting.take();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (poll_due(i) && is_cancelled(cancel)) return std::unexpected(cancelled_error());
    ORV_CHECK(sort_row(std::move(rows[i])));
  }
  return {};
}

}  // namespace orvanta::sql::select
