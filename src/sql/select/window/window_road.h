// Road W of the post-scan pipeline: window functions.
//
// Layer: sql/select. The pipeline calls run_window_road for a SELECT whose
// select list holds a window call (window_calls.h), after WHERE. Aggregate
// calls of the select list and ORDER BY are hoisted first; when the query
// groups (GROUP BY, HAVING or a hoisted aggregate), the groups are formed,
// filtered by HAVING and turned into one row each (the group's first row,
// then the hoisted values) before the windows run over them. A star item then
// is "unsupported: SELECT * with GROUP BY", and a GROUP BY key holding a
// window call "unsupported: window functions in GROUP BY".
//
// window_functions is the window step itself (window_step.cpp): it computes
// the calls, appends their values to the rows and calls run_select_pipeline
// again with the rewritten query (no WHERE, GROUP BY or HAVING) and
// `where_applied` set; its result is returned unchanged.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "sql/frontend/query.h"
#include "sql/select/query_result.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::select {

struct PipelineInput;

Result<QueryResult, SqlError> run_window_road(std::vector<Row> rows, const PipelineInput& input);

Result<QueryResult, SqlError> window_functions(std::vector<Row> rows, const PipelineInput& input);

// A select list whose only window call is ROW_NUMBER, RANK or DENSE_RANK
// without a frame: the call's name and window, and the select items with the
// call replaced by a reference to column `row_width`, where its value goes.
struct LoneRankingCall {
  std::string name;
  frontend::WindowSpec spec;
  std::vector<frontend::SelectItem> items;
};
std::optional<LoneRankingCall> lone_ranking_call(const PipelineInput& input);

}  // namespace orvanta::sql::select
