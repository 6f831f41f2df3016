// The fused one-table SELECT roads: one pass over the table's stored entries
// that filters, folds, groups or keeps the best rows without materialising
// the table (plans in fused_plan.h).
//
// Layer: sql/select. Every road gives exactly the general road's answer:
// the same columns, the same rows in the same order and the same errors,
// except that ORDER BY is not evaluated on the one row of a stream aggregate.
// Aggregates fold through the general road's accumulators
// (aggregate_function.h); a fold error is kept per aggregate and reported
// when that aggregate is finished, after the scan, as the general road
// reports it. Over a read snapshot a stream aggregate without WHERE may fold
// chunks of 32 leaf pages in parallel (oneTBB) when the table has at least
// 256 leaves and the arena at least 2 threads; the chunks' states merge in
// chunk order into the sequential result, or the fold runs again on one
// thread when they cannot. Over the write transaction every road is
// sequential and sees its uncommitted rows.
#pragma once

#include <optional>

#include "common/result.h"
#include "sql/plan/entry_source.h"
#include "sql/plan/select_shape.h"
#include "sql/select/query_result.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql {
struct TableSchema;
}
namespace orvanta::sql::frontend {
struct SelectStmt;
}

namespace orvanta::sql::select {

// The fused shape the executor would run (Plain when none applies).
plan::SelectShapeKind fused_select_shape(const frontend::SelectStmt& select, const TableSchema& table);

// Runs the first fused shape that applies: stream aggregate, stream GROUP
// BY, top-k scan, then the DISTINCT column scan; none when none applies
// (nothing read). `allow_inverted` is the general road's choice of access
// paths, which the filtered aggregate follows. A stream GROUP BY whose
// groups pass the statement's memory budget stops and answers none too,
// with `groups_over_budget` (when given) set.
Result<std::optional<QueryResult>, SqlError> run_fused_select(plan::EntrySource& source,
                                                              const TableSchema& table,
                                                              const frontend::SelectStmt& select,
                                                              const CancelFlag* cancel, bool allow_inverted,
                                                              bool* groups_over_budget = nullptr);

}  // namespace orvanta::sql::select
