// The rows of a spilled window road back into the statement's order.
//
// Layer: sql/select. Each row comes with its window values and, last, its
// scan position. The in-memory window road leaves the rows where the scan
// put them and then sorts them stably by the statement's ORDER BY; so the
// rows go into a SpillSorter by the ORDER BY keys with the scan position as
// the last key (ties in scan order), or, without an ORDER BY, to the place
// their scan position gives them. OFFSET and LIMIT cut the merge, and the
// rows left go through the plain road with the window calls replaced by
// their columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/result.h"
#include "sql/eval/eval_context.h"
#include "sql/frontend/query.h"
#include "sql/rows/column_map.h"
#include "sql/select/post_scan_pipeline.h"
#include "sql/select/query_result.h"
#include "sql/select/spill/spill_sorter.h"
#include "sql/select/window/row_window.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::select {

// Whether the statement's ORDER BY (if any) is one this stage can sort by:
// keys evaluated from the scanned row alone, none naming an output column.
bool window_output_order_spillable(const frontend::SelectStmt& select);

class SpillWindowOutput {
 public:
  // `items`: the select list with call k replaced by a reference to column
  // input.row_width + k; `arrived`: the rows scanned, numbered from 0 by
  // their scan position. Without an ORDER BY the answer's rows are the
  // positions [OFFSET, OFFSET + LIMIT): each row goes straight to its place
  // and nothing is sorted. `input` must outlive the stage.
  SpillWindowOutput(const PipelineInput& input, std::vector<frontend::SelectItem> items, std::size_t calls,
                    const RowWindow& window, std::uint64_t arrived, std::size_t budget);
  SpillWindowOutput(const SpillWindowOutput&) = delete;  // the scope points at the map
  SpillWindowOutput& operator=(const SpillWindowOutput&) = delete;

  // `row`: the input columns, the `calls` values, then the scan position.
  Result<void, SqlError> add(Row row);
  Result<QueryResult, SqlError> finish();

  bool spilled() const noexcept { return sorter_.spilled(); }

 private:
  const PipelineInput& input_;
  ColumnMap map_;
  std::vector<frontend::SelectItem> items_;
  std::size_t calls_;
  RowWindow window_;
  eval::EvalScope scope_;
  SpillSorter sorter_;
  bool placed_;              // no ORDER BY: rows go to their places
  std::uint64_t skip_ = 0;   // when placed_: the first position kept
  std::vector<Row> kept_;    // when placed_: the rows at [skip_, skip_ + size)
};

}  // namespace orvanta::sql::select
