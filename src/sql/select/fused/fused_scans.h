// The fused roads, each run with the plan its builder made (fused_plan.h).
//
// Layer: sql/select (internal to the fused roads; see fused_select.h).
#pragma once

#include <cstddef>
#include <optional>

#include "common/result.h"
#include "common/storage_error.h"
#include "sql/plan/entry_source.h"
#include "sql/select/fused/fused_plan.h"
#include "sql/select/post_scan_pipeline.h"
#include "sql/select/query_result.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::select {

inline SqlError scan_interrupted() { return SqlError(StorageError::Interrupted{}); }

// The statement's flag or the transaction's token is tripped.
inline bool scan_stopped(plan::EntrySource& source, const CancelFlag* cancel) {
  return is_cancelled(cancel) || source.interrupted();
}

// The pipeline's view of a whole-table scan whose WHERE clause the scan
// applied.
PipelineInput fused_pipeline_input(const TableSchema& table, const frontend::SelectStmt& select,
                                   const CancelFlag* cancel);

Result<QueryResult, SqlError> fused_aggregate_scan(plan::EntrySource& source, const TableSchema& table,
                                                   const frontend::SelectStmt& select,
                                                   const StreamAggregatePlan& plan, const CancelFlag* cancel,
                                                   bool allow_inverted);

// None when the groups come to hold more than `budget` bytes: the walk then
// stops, and the statement is the spilling grouping's to answer.
Result<std::optional<QueryResult>, SqlError> stream_group_by_scan(plan::EntrySource& source,
                                                                  const TableSchema& table,
                                                                  const frontend::SelectStmt& select,
                                                                  const StreamGroupByPlan& plan,
                                                                  const CancelFlag* cancel, std::size_t budget);

Result<QueryResult, SqlError> topk_scan(plan::EntrySource& source, const TableSchema& table,
                                        const frontend::SelectStmt& select, const TopkPlan& plan,
                                        const CancelFlag* cancel);

// SELECT DISTINCT of plain columns with no WHERE, GROUP BY, HAVING or ORDER
// BY: the selected values of each entry into a row set, first seen kept;
// none (nothing read) for any other statement.
Result<std::optional<QueryResult>, SqlError> select_distinct_columns(plan::EntrySource& source,
                                                                     const TableSchema& table,
                                                                     const frontend::SelectStmt& select,
                                                                     const CancelFlag* cancel);

// The distinct value rows of the table columns `columns` (positions, in
// select-list order) in the order a walk over the table first meets them,
// read from an ordered index whose key columns are exactly those columns
// (Binary, of a type whose key form decodes to the stored value): one seek
// per distinct key, each run's first entry naming its first row. None when
// no such index exists.
Result<std::optional<std::vector<Row>>, SqlError> distinct_rows_from_index(plan::EntrySource& source,
                                                                           const TableSchema& table,
                                                                           std::span<const std::size_t> columns,
                                                                           const CancelFlag* cancel);

}  // namespace orvanta::sql::select
