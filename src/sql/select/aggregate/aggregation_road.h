// Road A of the post-scan pipeline: grouping and aggregates.
//
// Layer: sql/select. The seam through which the grouping executor plugs into
// run_select_pipeline (post_scan_pipeline.h). The pipeline calls it for a
// SELECT with GROUP BY, with HAVING, or with an aggregate call in its select
// list or ORDER BY, after WHERE has been applied (the rows are those that
// passed; `input.where_applied` still describes the caller's source). The
// result is returned to the pipeline's caller unchanged: this road does its
// own ORDER BY (order_by_sort.h), DISTINCT, OFFSET/LIMIT (row_window.h) and
// output naming.
#pragma once

#include <vector>

#include "common/result.h"
#include "sql/select/query_result.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::select {

struct PipelineInput;

Result<QueryResult, SqlError> execute_aggregation(std::vector<Row> rows, const PipelineInput& input);

}  // namespace orvanta::sql::select
