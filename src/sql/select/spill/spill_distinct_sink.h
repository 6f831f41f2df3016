// SELECT DISTINCT over a one-table scan within the statement's memory budget.
//
// Layer: sql/select. The plain road keeps the first row of each kind of
// output row, in scan order, then sorts the survivors stably by ORDER BY (if
// any) and cuts OFFSET / LIMIT. The sink runs the road's own steps (keys,
// projection, output keys) over batches of scanned rows and keeps, as the
// road's set decides (output collations, NULL equal to NULL, 0.0 to -0.0,
// 1 to 1.0, NaN to NaN), only the first row of each kind: memory follows
// the distinct rows, not the rows scanned. While they fit half the budget
// the kept rows are sorted and cut in memory by the road's functions, and no
// file is opened. Past it, every kept and later output row goes, numbered by
// arrival, into a first SpillSorter ordered by the hash of its identity
// (RowKeyHash of the collated row, which agrees with the set's equality), so
// rows of one kind lie together, the earliest first; within each run of
// equal hashes the first of each kind survives. The survivors go into a
// second sorter ordered by the ORDER BY keys and then the arrival number,
// which is the road's stable order; OFFSET and LIMIT cut its stream. The
// set of the rows kept before the spill stays, to drop their repeats early.
//
// Errors keep the road's order: a sort key's error, the first in scan order,
// wins over a projection error, which waits until no key error can come.
// Memory: the set and the first sorter hold up to half the budget each while
// rows come; the set is dropped before the second sorter fills. The result
// is held whole.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "common/result.h"
#include "sql/plan/scan.h"
#include "sql/rows/column_map.h"
#include "sql/rows/table_schema.h"
#include "sql/select/post_scan_pipeline.h"
#include "sql/select/order_by_keys.h"
#include "sql/select/query_result.h"
#include "sql/select/row_set.h"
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

  // Whether no row came: the plain road answers (it checks the names).
  bool empty() const noexcept { return !any_; }
  // The statement's result over every row received.
  Result<QueryResult, SqlError> finish();

  int spill_fd() const noexcept { return by_identity_.spill_fd(); }

 private:
  // Projects the batch and keeps or sorts each new output row.
  Result<void, SqlError> feed_batch();
  // Moves the rows kept in memory into the first sorter.
  Result<void, SqlError> start_spill();
  Result<void, SqlError> add_to_sorter(Row keys, Row out);
  // The first sorter's runs of equal hashes, de-duplicated, into the second.
  Result<void, SqlError> drop_repeats();
  Result<QueryResult, SqlError> finish_in_memory();

  const PipelineInput& input_;
  RowWindow window_;
  KeyCollations key_collations_;
  std::size_t budget_;
  ColumnMap source_map_;
  std::vector<TableColumn> output_;
  ColumnMap output_map_;
  std::vector<Collation> collations_;  // the output columns', for identity
  std::vector<Row> batch_;
  RowSet seen_;                 // the identities of the rows kept in memory
  std::vector<Row> kept_rows_;  // their output rows, in scan order
  SortKeys kept_keys_;          // and their ORDER BY keys
  std::uint64_t kept_bytes_ = 0;
  bool any_ = false;  // a row came
  bool spilling_ = false;
  bool named_ = false;
  std::vector<std::string> names_;  // the result's column names, from the first batch
  std::optional<SqlError> projection_error_;  // the first, while key errors may still come
  std::int64_t arrival_ = 0;
  SpillSorter by_identity_;  // (hash) -> ORDER BY keys, arrival, projected row
  SpillSorter by_order_;     // (ORDER BY keys, arrival) -> projected row
};

}  // namespace orvanta::sql::select
