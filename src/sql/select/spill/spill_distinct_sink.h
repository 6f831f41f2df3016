// SELECT DISTINCT over a one-table scan within the statement's memory budget.
//
// Layer: sql/select. The plain road keeps the first row of each kind of
// output row, in scan order, then sorts the survivors stably by ORDER BY (if
// any) and cuts OFFSET / LIMIT. The sink holds the scanned rows as they come
// until they pass half the budget; a statement that never does hands them
// back to that road untouched, and opens no file. Past it, the rows are
// projected in batches through the road's own steps (keys, projection,
// output keys) and each output row goes, numbered by arrival, into a first
// SpillSorter ordered by the hash of its DISTINCT identity (RowKeyHash of
// the collated row, which agrees with the road's equality). Equal rows then
// lie together, the earliest first; within each run of equal hashes a small
// RowSet keeps the first of each kind, exactly as the road's set decides
// (NULL equal to NULL, 0.0 to -0.0, 1 to 1.0, a NaN to nothing). The
// survivors go into a second sorter ordered by the ORDER BY keys and then
// the arrival number, which is the road's stable order; OFFSET and LIMIT cut
// its stream.
//
// Errors keep the road's order: a sort key's error, the first in scan order,
// wins over a projection error, which waits until no key error can come.
// Memory: each sorter holds up to half the budget; the result is held whole.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "common/result.h"
#include "sql/plan/scan.h"
#include "sql/rows/column_map.h"
#include "sql/rows/table_schema.h"
#include "sql/select/post_scan_pipeline.h"
#include "sql/select/query_result.h"
#include "sql/select/spill/spill_sorter.h"
#include "sql/select/window/row_window.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::select {

// A plain-road DISTINCT statement the sink can take: its LIMIT and OFFSET
// and the collations of its ORDER BY keys. None for any other statement, or
// when the road would refuse it before any row.
struct SpillDistinctPlan {
  RowWindow window;
  KeyCollations key_collations;
};
std::optional<SpillDistinctPlan> spillable_distinct(const PipelineInput& input);

class SpillDistinctSink final : public plan::RowSink {
 public:
  // `input` must outlive the sink.
  SpillDistinctSink(const PipelineInput& input, const SpillDistinctPlan& plan, std::size_t budget);
  SpillDistinctSink(const SpillDistinctSink&) = delete;  // the maps point at the columns
  SpillDistinctSink& operator=(const SpillDistinctSink&) = delete;

  Result<bool, SqlError> row(Row& row) override;

  // Whether the rows passed the budget (they were taken off the plain road).
  bool over() const noexcept { return over_; }
  // Within the budget: the rows in scan order.
  std::vector<Row> take_rows() { return std::move(held_); }
  // Past it: the statement's result.
  Result<QueryResult, SqlError> finish();

  int spill_fd() const noexcept { return by_identity_.spill_fd(); }

 private:
  // Projects the rows held and adds each to the first sorter.
  Result<void, SqlError> feed_held();
  // The first sorter's runs of equal hashes, de-duplicated, into the second.
  Result<void, SqlError> drop_repeats();

  const PipelineInput& input_;
  RowWindow window_;
  std::size_t budget_;
  ColumnMap source_map_;
  std::vector<TableColumn> output_;
  ColumnMap output_map_;
  std::vector<Collation> collations_;  // the output columns', for identity
  std::vector<Row> held_;
  std::uint64_t held_bytes_ = 0;
  bool over_ = false;
  std::vector<std::string> names_;  // the result's column names, from the first batch
  std::optional<SqlError> projection_error_;  // the first, while key errors may still come
  std::int64_t arrival_ = 0;
  SpillSorter by_identity_;  // (hash) -> projected row, ORDER BY keys, arrival
  SpillSorter by_order_;     // (ORDER BY keys, arrival) -> projected row
};

}  // namespace orvanta::sql::select
