// Window functions over a one-table scan within the statement's memory
// budget, one partition at a time.
//
// Layer: sql/select. The rows go with their window keys (PARTITION BY
// ascending, then the window's ORDER BY; the scan position after them, not
// compared: the sort is stable) into a SpillSorter; while they fit the
// budget nothing is written and the rows go on to the window road as the
// scan handed them. Past it, the merge gives
// them in window order, the order the window road's stable sort gives, and a
// partition ends where a PARTITION BY key compares unequal. Each partition is
// computed by the window road's own computations (WindowCalls), which give a
// partition the values they give it among all rows; then every row goes,
// with its values, into the output stage (spill_window_output.h).
//
// Memory: the sorter's budget while the rows are scanned; then half of it
// for the output stage and half for one partition. A partition larger than
// that is written to a file of its own and
// streamed (spill_partition_stream.h) when every call has a streaming
// computation; else it is held whole, and only the partitions around it are
// bounded.
//
// The statements: a select list whose window calls all share one PARTITION
// BY and ORDER BY (frames may differ), over keys computed from the row,
// without grouping or DISTINCT, whose ORDER BY (if any) the output stage
// sorts by.
#pragma once

#include <cstddef>
#include <cstdint>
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
#include "sql/select/window/window_road.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::select {

class SpillWindowOutput;

struct SpillPartitionPlan {
  WindowCalls calls;
  RowWindow window;
};

std::optional<SpillPartitionPlan> spillable_partitions(const PipelineInput& input);

class SpillPartitionSink final : public plan::RowSink {
 public:
  // `input` must outlive the sink.
  SpillPartitionSink(const PipelineInput& input, SpillPartitionPlan plan, std::size_t budget);
  SpillPartitionSink(const SpillPartitionSink&) = delete;  // the scope points at the map
  SpillPartitionSink& operator=(const SpillPartitionSink&) = delete;

  Result<bool, SqlError> row(Row& row) override;

  bool spilled() const noexcept { return sorter_.spilled(); }
  // Without a spill: the rows in scan order.
  std::vector<Row> take_rows();
  // After a spill: the statement's result.
  Result<QueryResult, SqlError> finish();

 private:
  struct Partition;
  Result<void, SqlError> add_to_partition(Partition& partition, Row keys, Row row);
  // Computes one partition into `output`.
  Result<void, SqlError> flush_partition(Partition& partition, SpillWindowOutput& output);

  const PipelineInput& input_;
  ColumnMap map_;
  SpillPartitionPlan plan_;
  std::size_t budget_;
  std::vector<frontend::OrderByItem> keys_;  // PARTITION BY items, then ORDER BY
  std::size_t partition_keys_;
  std::vector<sql::OrderByItem> directions_;
  KeyCollations collations_;
  bool streams_;  // a partition past the budget is streamed (spill_partition_stream.h)
  eval::EvalScope scope_;
  SpillSorter sorter_;
  std::int64_t arrival_ = 0;
  RowsBeforeKeys waiting_;

  Result<void, SqlError> sort_row(Row row);
};

}  // namespace orvanta::sql::select
