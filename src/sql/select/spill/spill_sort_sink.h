// ORDER BY over a one-table scan within the statement's memory budget: the
// scanned rows go into a SpillSorter (spill_sorter.h) with their keys, not
// into a vector of every row.
//
// Layer: sql/select. The shape is the plain road's source mode: ORDER BY
// over deterministic row expressions (calls included), no DISTINCT, grouping, window call or
// output-named key. While the rows fit the budget nothing is written, and
// the rows go on to the pipeline as the scan would have handed them (the
// same answer, the same road). Past it, the sorter's merge gives the rows in
// the order of the pipeline's stable sort; OFFSET and LIMIT cut that stream
// and only the rows returned are projected.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "common/result.h"
#include "sql/eval/eval_context.h"
#include "sql/plan/scan.h"
#include "sql/rows/column_map.h"
#include "sql/select/post_scan_pipeline.h"
#include "sql/select/query_result.h"
#include "sql/select/spill/rows_before_keys.h"
#include "sql/select/spill/spill_sorter.h"
#include "sql/select/window/row_window.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::select {

// Whether a sort key is evaluated from the row alone: columns, operators and
// calls of scalar functions that draw nothing (a COLLATE over such an
// expression included: the collation only changes the comparison).
bool spill_sort_key_computable(const Expr& expr);

// The LIMIT and OFFSET of a statement whose ORDER BY the sink can take; none
// for any other statement (or when the counts fail: the pipeline reports it).
std::optional<RowWindow> spillable_order_by(const PipelineInput& input);

class SpillSortSink final : public plan::RowSink {
 public:
  // `input` must outlive the sink.
  SpillSortSink(const PipelineInput& input, const RowWindow& window, std::size_t budget);
  SpillSortSink(const SpillSortSink&) = delete;  // the scope points at the map
  SpillSortSink& operator=(const SpillSortSink&) = delete;

  Result<bool, SqlError> row(Row& row) override;

  bool spilled() const noexcept { return sorter_.spilled(); }
  // Without a spill: the rows in scan order.
  std::vector<Row> take_rows() { return waiting_.passed() ? std::move(sorter_.held_rows()) : waiting_.take(); }
  // After a spill: the statement's result.
  Result<QueryResult, SqlError> finish();

  int spill_fd() const noexcept { return sorter_.spill_fd(); }

 private:
  const PipelineInput& input_;
  ColumnMap map_;
  RowWindow window_;
  eval::EvalScope scope_;
  SpillSorter sorter_;
  RowsBeforeKeys waiting_;

  Result<void, SqlError> sort_row(Row row);
};

}  // namespace orvanta::sql::select
