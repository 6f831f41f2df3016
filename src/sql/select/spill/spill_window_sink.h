// A ranking window (ROW_NUMBER, RANK, DENSE_RANK) over a one-table scan
// within the statement's memory budget.
//
// Layer: sql/select. The rows go with their window keys (PARTITION BY
// ascending, then the window's ORDER BY) and their scan position into a
// SpillSorter; while they fit the budget nothing is written and the rows go
// on to the window road as the scan handed them. Past it, the merge gives
// them in window order, the one the window road's stable sort gives, and the
// rank is counted as they pass (a partition starts where a PARTITION BY key
// compares unequal, a peer group where an ORDER BY key does). Each row then
// goes, with its rank, into the output stage (spill_window_output.h), which
// puts it back in the statement's order.
//
// Only a select list whose one window call is such a ranking, without
// grouping or DISTINCT, and whose ORDER BY (if any) the output stage sorts
// by, takes this road.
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

// The window's keys as ORDER BY items: PARTITION BY ascending (NULLs first),
// then the window's ORDER BY.
std::vector<frontend::OrderByItem> window_keys(const frontend::WindowSpec& spec);
// Whether every key is evaluated from the row alone.
bool window_keys_computable(const frontend::WindowSpec& spec);

struct SpillRankingPlan {
  LoneRankingCall call;
  RowWindow window;
};

std::optional<SpillRankingPlan> spillable_ranking(const PipelineInput& input);

class SpillRankingSink final : public plan::RowSink {
 public:
  // `input` must outlive the sink.
  SpillRankingSink(const PipelineInput& input, SpillRankingPlan plan, std::size_t budget);
  SpillRankingSink(const SpillRankingSink&) = delete;  // the scope points at the map
  SpillRankingSink& operator=(const SpillRankingSink&) = delete;

  Result<bool, SqlError> row(Row& row) override;

  bool spilled() const noexcept { return sorter_.spilled(); }
  // Without a spill: the rows in scan order.
  std::vector<Row> take_rows();
  // After a spill: the statement's result.
  Result<QueryResult, SqlError> finish();

 private:
  const PipelineInput& input_;
  ColumnMap map_;
  SpillRankingPlan plan_;
  std::size_t budget_;
  std::vector<frontend::OrderByItem> keys_;  // PARTITION BY items, then ORDER BY
  eval::EvalScope scope_;
  SpillSorter sorter_;
  std::int64_t arrival_ = 0;
  RowsBeforeKeys waiting_;

  Result<void, SqlError> sort_row(Row row);
};

}  // namespace orvanta::sql::select
