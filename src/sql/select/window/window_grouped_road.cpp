// Road W: aggregates hoisted out of a window query, grouping and HAVING
// before the window step.
#include "sql/frontend/query.h"
#include "sql/rows/column_map.h"
#include "sql/select/aggregate/aggregate_hoist.h"
#include "sql/select/aggregate/group_by.h"
#include "sql/select/post_scan_pipeline.h"
#include "sql/select/row_set_cancel.h"
#include "sql/select/window/window_road.h"

namespace orvanta::sql::select {

using frontend::SelectItem;
using frontend::SelectStmt;

// Computes the aggregates of a window query before its window step. On a copy of the statement,
// aggregate calls in the select list and ORDER BY are moved into one list; rows are then grouped,
// HAVING drops groups, and each kept group becomes one row with its aggregate values appended.
// window_functions runs over those rows with the rewritten statement, or directly on the input
// when there is nothing to group.
Result<QueryResult, SqlError> run_window_road(std::vector<Row> rows, const PipelineInput& input) {
  const SelectStmt& select = *input.select;
  const ColumnMap columns(input.input_columns);

  // The hoisted calls go to the positions after the row; an item whose text
  // changed keeps the name it was written with.
  SelectStmt rewritten = select;
  std::vector<Expr> hoisted;
  for (SelectItem& item : rewritten.columns) {
    SelectItem::Expression* e = item.expression();
    if (e == nullptr) continue;
    // The name and answer are read before hoisting, which changes the expression they come from.
    std::string name = frontend::output_name(*e);
    const std::uint32_t answer = frontend::output_answer_from(*e);
    hoist_aggregate_calls(e->expr, hoisted, input.row_width, columns);
    frontend::keep_output_name(*e, std::move(name), answer);
  }
  for (frontend::OrderByItem& item : rewritten.order_by) {
    hoist_aggregate_calls(item.expr, hoisted, input.row_width, columns);
  }
  if (hoisted.empty() && select.group_by.empty() && !select.having) return window_functions(std::move(rows), input);

  for (const SelectItem& item : select.columns) {
    if (item.expression() == nullptr) {
      return std::unexpected(SqlError(SqlError::Unsupported{"SELECT * with GROUP BY"}));
    }
  }
  ORV_CHECK(check_cancel(input.context.cancel));
  const std::vector<Expr> keys = ORV_TRY(resolve_group_by(select.group_by, select.columns, columns));
  for (const Expr& key : keys) {
    if (has_window_call(key)) return std::unexpected(SqlError(SqlError::Unsupported{"window functions in GROUP BY"}));
  }
  const GroupContext grouping{input.input_columns, columns, input.row_width, input.context};
  const std::vector<Group> groups = ORV_TRY(group_rows(rows, keys, grouping));

  std::vector<Row> group_rows_out;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    ORV_CHECK(poll_cancel(input.context.cancel, g));
    const GroupRows group = groups[g];
    if (select.having && !ORV_TRY(eval_having(*select.having, select.columns, group, grouping))) continue;
    // The group's first row supplies its plain column values. An empty group gets a row of the
    // same width, so the aggregates still start at row_width.
    Row row = group.empty() ? Row(input.row_width) : *group[0];
    row.reserve(input.row_width + hoisted.size());
    // The order must match hoisted: with a row width of 3 and two calls, the values land at
    // positions 3 and 4.
    for (const Expr& call : hoisted) row.push_back(ORV_TRY(eval_group_expr(call, group, grouping)));
    group_rows_out.push_back(std::move(row));
  }

  PipelineInput next = input;
  next.select = &rewritten;
  next.row_width = input.row_width + hoisted.size();
  // These rows now stand for groups, and WHERE is a condition on the scanned rows, so it must not
  // be applied to them.
  next.where_applied = true;
  return window_functions(std::move(group_rows_out), next);
}

}  // namespace orvanta::sql::select
