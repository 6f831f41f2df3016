// The post-scan SELECT pipeline: WHERE, the road choice, and the plain road.
#include "sql/select/post_scan_pipeline.h"

#include "sql/rows/column_map.h"
#include "sql/eval/eval_context.h"
#include "sql/frontend/expr_walk.h"
#include "sql/frontend/query.h"
#include "sql/select/aggregate/aggregation_road.h"
#include "sql/select/distinct_step.h"
#include "sql/select/order_by_keys.h"
#include "sql/select/order_by_sort.h"
#include "sql/select/output_columns.h"
#include "sql/select/result_projection.h"
#include "sql/select/window/row_window.h"
#include "sql/select/window/window_calls.h"
#include "sql/select/window/window_road.h"
#include "sql/rows/table_schema.h"

namespace orvanta::sql::select {

using frontend::OrderByItem;
using frontend::SelectItem;
using frontend::SelectStmt;

namespace {

Result<void, SqlError> check_cancel(const PipelineInput& input) {
  if (is_cancelled(input.context.cancel)) return std::unexpected(cancelled_error());
  return {};
}

// Runs before any row work, so a bad position fails even on empty input. For two output columns
// the zero-based ordinal 2 is refused.
Result<void, SqlError> check_output_positions(const PipelineInput& input) {
  const SelectStmt& select = *input.select;
  const std::size_t width = output_width(select.columns, input.input_columns.size());
  for (const OrderByItem& item : select.order_by) {
    if (item.output_ordinal && *item.output_ordinal >= width) {
      return std::unexpected(order_by_position_error(*item.output_ordinal));
    }
  }
  return {};
}

// Keeps the rows for which WHERE holds, in order.
Result<void, SqlError> apply_where(std::vector<Row>& rows, const Expr& where, const ColumnMap& map,
                                   const SelectContext& context) {
  // Verdicts are collected first and rows move only in the second pass, so an error or a
  // cancellation leaves the list as it was.
  std::vector<bool> keep(rows.size());
  eval::EvalScope scope = make_eval_scope(context, &map);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (poll_due(i) && is_cancelled(context.cancel)) return std::unexpected(cancelled_error());
    scope.row = rows[i];
    const Value v = ORV_TRY(eval::eval_expr_in_context(where, eval::EvalEnv{scope, context.resolver}));
    keep[i] = row_condition_holds(v);
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!keep[i]) continue;
    // `kept` never passes i, so a row moves only toward the front and never overwrites one still
    // to be read. With keep = 0, 1, 1, row 1 goes to slot 0, row 2 to slot 1, and the resize
    // leaves two rows. The test spares a row from being moved onto itself.
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
  return {};
}

// One such item is enough to need output mode, since its sort key exists only after the
// projection.
bool orders_by_output(const SelectStmt& select) {
  for (const OrderByItem& item : select.order_by) {
    if (item.output_ordinal || item.output_name) return true;
  }
  return false;
}

// Output mode: keys, projection, de-duplication under DISTINCT, sort, window.
Result<QueryResult, SqlError> output_mode(std::vector<Row> rows, const PipelineInput& input,
                                          const ColumnMap& source_map, const RowWindow& window) {
  const SelectStmt& select = *input.select;
  const SelectContext& context = input.context;
  const bool ordered = !select.order_by.empty();
  SortKeys keys;
  // Must come before the projection, which consumes the source rows; keys over source columns
  // could not be computed afterwards. Items that refer to an output position or name are completed
  // by bind_output_sort_keys once the output values exist.
  if (ordered) keys = ORV_TRY(pre_projection_sort_keys(rows, select.order_by, source_map, context));
  QueryResult result = ORV_TRY(build_projection(input.input_columns, select.columns, std::move(rows), context));
  const std::vector<TableColumn> output = describe_select_output(select.columns, input.input_columns);
  const ColumnMap output_map(output);
  if (ordered) {
    ORV_CHECK(bind_output_sort_keys(keys, select.order_by, result.rows, output_map, context.cancel));
  }
  ORV_CHECK(check_cancel(input));
  std::optional<std::size_t> ordered_rows = window.ordered_rows();
  if (select.distinct) {
    // The keys go along because select_top_k_rows pairs keys[i] with rows[i]. Dropping a duplicate
    // row but not its key would sort the rest by the wrong keys.
    ORV_CHECK(keep_distinct_rows(result.rows, ordered ? &keys : nullptr, output, input));
    ORV_CHECK(check_cancel(input));
    ordered_rows.reset();  // the whole de-duplicated list is sorted
  }
  if (ordered) {
    const KeyCollations collations =
        ORV_TRY(output_sort_key_collations(select.order_by, output_map, source_map));
    ORV_CHECK(select_top_k_rows(result.rows, keys, select.order_by, collations, ordered_rows, context.cancel));
  }
  // The cut has to follow both de-duplication and sort: LIMIT 2 taken first from the values 1, 1,
  // 2 would leave only 1, instead of 1 and 2.
  window.apply(result.rows);
  ORV_CHECK(check_cancel(input));
  return result;
}

// Source mode: sort (top-k under LIMIT), cut, then project the survivors.
Result<QueryResult, SqlError> source_mode(std::vector<Row> rows, const PipelineInput& input,
                                          const ColumnMap& source_map, const RowWindow& window) {
  const SelectStmt& select = *input.select;
  // Rows that arrive in ORDER BY order skip the sort but still go through the cut below.
  if (!select.order_by.empty() && !input.rows_ordered) {
    ORV_CHECK(sort_rows(rows, select.order_by, source_map, window.ordered_rows(), input.context));
  }
  // Cutting before the projection evaluates the select list for the surviving rows only, so an
  // expression that would fail on a dropped row raises no error.
  window.apply(rows);
  QueryResult result =
      ORV_TRY(build_projection(input.input_columns, select.columns, std::move(rows), input.context));
  ORV_CHECK(check_cancel(input));
  return result;
}

}  // namespace

Result<void, SqlError> check_names_without_rows(std::span<const Expr* const> exprs, const PipelineInput& input) {
  const ColumnMap map(input.input_columns);
  eval::EvalScope scope = make_eval_scope(input.context, &map);
  // Without rows nothing would evaluate the expressions, and a misspelt column would pass
  // unnoticed. One row of NULLs gives the evaluator something to resolve names against. It must
  // stay alive through the loop, because the scope only points at it.
  const Row nulls(input.row_width, Value::null());
  scope.row = nulls;
  for (const Expr* expr : exprs) {
    auto v = eval::eval_expr_in_context(*expr, eval::EvalEnv{scope, input.context.resolver});
    // Other errors are dropped: the NULLs themselves may have caused them, and no real row exists
    // that would raise them.
    if (!v && (v.error().is<SqlError::ColumnNotFound>() || v.error().is<SqlError::AmbiguousColumn>())) {
      return std::unexpected(std::move(v).error());
    }
  }
  return {};
}

Result<void, SqlError> check_names_without_rows(const PipelineInput& input) {
  const SelectStmt& select = *input.select;
  std::vector<const Expr*> exprs;
  if (select.where_clause) exprs.push_back(&*select.where_clause);
  for (const SelectItem& item : select.columns) {
    if (const SelectItem::Expression* e = item.expression()) exprs.push_back(&e->expr);
  }
  return check_names_without_rows(exprs, input);
}

bool row_condition_holds(const Value& v) {
  // A NULL condition is unknown, not true, so the row is dropped: `a > 5` does not keep a row
  // whose a is NULL.
  if (v.is_null()) return false;
  if (v.is(TypeTag::Boolean)) return v.as_boolean();
  if (v.is(TypeTag::Integer)) return v.as_integer() != 0;
  return true;
}

PipelineRoad choose_pipeline_road(const SelectStmt& select) {
  // Window functions are looked for first, so a statement that has both a window function and
  // GROUP BY takes the window road.
  for (const SelectItem& item : select.columns) {
    const SelectItem::Expression* e = item.expression();
    if (e != nullptr && expr_contains_window_function(e->expr)) return PipelineRoad::Window;
  }
  // HAVING without GROUP BY is enough to make the statement an aggregate one.
  if (!select.group_by.empty() || select.having) return PipelineRoad::Aggregate;
  for (const SelectItem& item : select.columns) {
    const SelectItem::Expression* e = item.expression();
    if (e != nullptr && frontend::contains_aggregate(e->expr, false)) return PipelineRoad::Aggregate;
  }
  // An aggregate may appear in ORDER BY alone, as in SELECT a ... ORDER BY COUNT(*), and the plain
  // road has no groups to compute it from.
  for (const OrderByItem& item : select.order_by) {
    if (frontend::contains_aggregate(item.expr, false)) return PipelineRoad::Aggregate;
  }
  return PipelineRoad::Plain;
}

Result<QueryResult, SqlError> run_select_pipeline(std::vector<Row> rows, const PipelineInput& input) {
  const SelectStmt& select = *input.select;
  ORV_CHECK(check_cancel(input));
  ORV_CHECK(check_output_positions(input));
  const ColumnMap source_map(input.input_columns);
  if (!input.where_applied && select.where_clause) {
    ORV_CHECK(apply_where(rows, *select.where_clause, source_map, input.context));
    ORV_CHECK(check_cancel(input));
  }
  ORV_CHECK(check_cancel(input));
  // Tested after WHERE, so it also covers a filter that removed every row, and before the road is
  // chosen, so all three roads report unknown names alike.
  if (rows.empty()) ORV_CHECK(check_names_without_rows(input));
  switch (choose_pipeline_road(select)) {
    case PipelineRoad::Window: return run_window_road(std::move(rows), input);
    case PipelineRoad::Aggregate: return execute_aggregation(std::move(rows), input);
    case PipelineRoad::Plain: break;
  }
  const RowWindow window = ORV_TRY(eval_row_window(select, input.context));
  // DISTINCT compares output values and so takes output mode even for rows that arrive ordered.
  // ORDER BY items that refer to the output need it only when a sort is due; with rows_ordered
  // set, source mode just cuts and projects.
  if (select.distinct || (orders_by_output(select) && !input.rows_ordered)) {
    return output_mode(std::move(rows), input, source_map, window);
  }
  return source_mode(std::move(rows), input, source_map, window);
}

Result<QueryResult, SqlError> run_select_pipeline(std::vector<Row> rows,
                                                  std::span<const TableColumn> columns,
                                                  const SelectStmt& select, const CancelFlag* cancel) {
  return run_select_pipeline(std::move(rows), columns_pipeline_input(columns, select, cancel, false));
}

PipelineInput columns_pipeline_input(std::span<const TableColumn> columns, const frontend::SelectStmt& select,
                                     const CancelFlag* cancel, bool where_applied) {
  PipelineInput input;
  input.input_columns = columns;
  // Only a pointer is kept, so the statement must outlive the returned input.
  input.select = &select;
  // One value per described column; check_names_without_rows builds its row of NULLs to this
  // width.
  input.row_width = columns.size();
  input.context.cancel = cancel;
  input.where_applied = where_applied;
  return input;
}

}  // namespace orvanta::sql::select
