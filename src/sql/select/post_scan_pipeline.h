// run_select_pipeline: turns the rows a FROM source produced into the result
// of one SELECT: WHERE, then one of three roads, then the projection.
//
// Layer: sql/select. Order of the steps:
//   1. ORDER BY positions are checked against the output width ("ORDER BY
//      position {} out of range", one-based), before anything else runs.
//   2. WHERE, unless the source applied it: a row stays when the condition is
//      BOOLEAN true, a non-zero INTEGER or any non-NULL value of another type.
//   3. The road:
//      - W (a select item holds a window call): run_window_road
//        (window_road.h);
//      - A (GROUP BY, HAVING, or an aggregate call in the select list or in
//        ORDER BY): execute_aggregation (aggregation_road.h);
//      - P (plain), below.
//   4. Road P:
//      - DISTINCT: ORDER BY keys over the source rows, projection, keys that
//        name output columns filled from the projected rows, the first
//        occurrence of each output row kept (distinct_step.h), full sort,
//        OFFSET, LIMIT;
//      - ORDER BY naming an output column (by position or alias): the same
//        without the de-duplication, and with LIMIT only LIMIT + OFFSET rows
//        are selected and sorted (top-k);
//      - otherwise (no ORDER BY, or ORDER BY over source expressions): the
//        source rows are sorted (top-k under LIMIT), cut by OFFSET and LIMIT,
//        and only the rows returned are projected.
// LIMIT and OFFSET are evaluated once, before any row is sorted (row_window.h).
// The cancel flag is checked between the steps and in every row loop; no
// partial result is ever returned.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "common/result.h"
#include "sql/select/query_result.h"
#include "sql/select/select_context.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql {
struct Expr;
struct TableColumn;
}  // namespace orvanta::sql

namespace orvanta::sql::frontend {
struct SelectStmt;
}  // namespace orvanta::sql::frontend

namespace orvanta::sql::select {

// What the caller passes besides the rows. Everything is borrowed and must
// outlive the call.
struct PipelineInput {
  std::span<const TableColumn> input_columns;  // name and collation of each row value
  const frontend::SelectStmt* select = nullptr;
  std::size_t row_width = 0;  // values in each input row
  SelectContext context;      // cancel flag, resolver, session settings
  bool where_applied = false;  // the source already applied the WHERE
  // The rows already stand in ORDER BY order (a scan in key order that
  // key_order_serves_order_by accepted): the plain road does not sort.
  bool rows_ordered = false;
};

Result<QueryResult, SqlError> run_select_pipeline(std::vector<Row> rows, const PipelineInput& input);

// The input over rows holding exactly `columns`, in order, with only a cancel
// flag; `where_applied` when the source already filtered them.
PipelineInput columns_pipeline_input(std::span<const TableColumn> columns, const frontend::SelectStmt& select,
                                     const CancelFlag* cancel, bool where_applied);

// The pipeline over rows holding exactly `columns`, with only a cancel flag
// (no resolver, the thread's session settings); WHERE is applied here.
Result<QueryResult, SqlError> run_select_pipeline(std::vector<Row> rows,
                                                  std::span<const TableColumn> columns,
                                                  const frontend::SelectStmt& select,
                                                  const CancelFlag* cancel);

// The road a SELECT takes through the pipeline.
enum class PipelineRoad : std::uint8_t { Window, Aggregate, Plain };
PipelineRoad choose_pipeline_road(const frontend::SelectStmt& select);

// With no row to evaluate, WHERE and the select list never meet the column
// map, and a misspelt column would give an empty success. This evaluates them
// once over a row of NULLs of `input`'s columns: a name error ("column '{}'
// not found", "... is ambiguous") is returned; values and other errors (an
// aggregate call outside its road among them) are dropped. GROUP BY, HAVING
// and ORDER BY may name output columns and are not checked.
Result<void, SqlError> check_names_without_rows(const PipelineInput& input);
// The same check for any expressions over `input`'s columns.
Result<void, SqlError> check_names_without_rows(std::span<const Expr* const> exprs, const PipelineInput& input);

// The truth of a WHERE value.
bool row_condition_holds(const Value& v);

}  // namespace orvanta::sql::select
