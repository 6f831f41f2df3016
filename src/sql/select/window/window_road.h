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

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "sql/frontend/query.h"
#include "sql/select/query_result.h"
#include "sql/select/window/window_frame.h"
#include "sql/value/data_type.h"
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

struct WindowCall {
  std::string name;
  std::vector<Expr> args;
  frontend::WindowSpec spec;
  std::optional<Collation> collation;  // of the first argument that has one
  WindowFramePlan plan;
};

// The window calls of a select list, lifted out and planned once, then
// computed over any rows of the input's shape (all of them, or one whole
// partition at a time: a partition's values depend on its rows alone).
class WindowCalls {
 public:
  // Call k becomes a reference to column input.row_width + k; each call is
  // planned (name, argument count, frame) unless there is none.
  static Result<WindowCalls, SqlError> lift(const PipelineInput& input);

  std::span<const WindowCall> calls() const noexcept { return calls_; }
  const std::vector<frontend::SelectItem>& items() const noexcept { return items_; }

  // Widens each of the (nonempty) rows to input.row_width + calls, the
  // calls' values in the new columns.
  Result<void, SqlError> compute(std::vector<Row>& rows, const PipelineInput& input) const;

 private:
  std::vector<WindowCall> calls_;
  std::vector<frontend::SelectItem> items_;
};

}  // namespace orvanta::sql::select
