// The de-duplication step of SELECT DISTINCT on the pipeline's plain road.
//
// Layer: sql/select. The seam through which DISTINCT plugs into
// run_select_pipeline (post_scan_pipeline.h). Called with the projected rows
// (`output_columns` describes them: names, collations) and, when the query
// has an ORDER BY, one sort-key vector per row (`keys`, same order; null
// without ORDER BY). It keeps the first occurrence of each output row, with
// its key vector, in input order, comparing rows under the output columns'
// collations, and polls `input.context.cancel`.
#pragma once

#include <span>
#include <vector>

#include "common/result.h"
#include "sql/select/order_by_keys.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql {
struct TableColumn;
}  // namespace orvanta::sql

namespace orvanta::sql::select {

struct PipelineInput;

Result<void, SqlError> keep_distinct_rows(std::vector<Row>& rows, SortKeys* keys,
                                          std::span<const TableColumn> output_columns,
                                          const PipelineInput& input);

}  // namespace orvanta::sql::select
