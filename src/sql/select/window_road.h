// Road W of the post-scan pipeline: window functions.
//
// Layer: sql/select. The seam through which the window executor plugs into
// run_select_pipeline (post_scan_pipeline.h). The pipeline calls it for a
// SELECT whose select list holds a window call (window_calls.h), after WHERE.
// The window step computes the calls, appends their values to the rows and
// calls run_select_pipeline again with the rewritten query and
// `where_applied` set; its result is returned unchanged.
//
// Until window functions exist, window_road_pending.cpp defines it to answer
// "unsupported: window functions"; the window executor replaces that file.
#pragma once

#include <vector>

#include "common/result.h"
#include "sql/select/query_result.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::select {

struct PipelineInput;

Result<QueryResult, SqlError> window_functions(std::vector<Row> rows, const PipelineInput& input);

}  // namespace orvanta::sql::select
