/*
 * Decides whether a statement's ORDER BY can be sorted while its scan runs, and sorts it.
 * spillable_order_by gives the row window the sink is built with; row() then passes scanned rows
 * to hold_or_sort, with sort_row as the way into the sorter. If the sorter spilled, finish() cuts
 * its merged stream and projects what is left; if not, the caller takes the rows back unsorted.
 */
#include "sql/select/spill/spill_sort_sink.h"

#include <utility>

#include "sql/eval/evaluator.h"
#include "sql/frontend/expr_walk.h"
#include "sql/frontend/query.h"
#include "sql/plan/single_table_select.h"
#include "sql/select/aggregate/group_fold.h"
#include "sql/select/result_projection.h"
#include "sql/select/select_context.h"

namespace orvanta::sql::select {

namespace {

// Calls, casts and LIKE over the row: anything but a subquery, an
// aggregate or window call, or a volatile call (within the budget the
// pipeline evaluates the keys again, and a second NEXTVAL or RANDOM() would
// draw anew).
bool key_is_scalar_over_row(const Expr& expr) {
  struct Check final : frontend::ExprVisitor {
    bool scalar = true;
    frontend::WalkStep visit(const Expr& e) override {
      switch (e.kind()) {
        case frontend::ExprKind::InSubquery:
        case frontend::ExprKind::Exists:
        case frontend::ExprKind::ScalarSubquery:
        case frontend::ExprKind::Quantified:
        case frontend::ExprKind::WindowFunction:
        case frontend::ExprKind::CountStar:
        case frontend::ExprKind::TypedNullRecord:
          scalar = false;
          return frontend::WalkStep::Stop;
        case frontend::ExprKind::Function: {
          // DISTINCT or FILTER rules a call out whatever its name is.
          const auto& call = *e.as<Expr::Function>();
          if (call.distinct || call.filter || frontend::is_aggregate_function_name(call.name, call.args.size()) ||
              frontend::is_volatile_function_call(call.name, call.args)) {
            scalar = false;
            return frontend::WalkStep::Stop;
          }
          return frontend::WalkStep::Continue;
        }
        default: return frontend::WalkStep::Continue;
      }
    }
  } check;
  frontend::walk(expr, check);
  return check.scalar && !frontend::contains_aggregate(expr, true);
}

}  // namespace

// One outer COLLATE is peeled off and the expression under it is judged; a COLLATE without an
// expression is refused.
bool spill_sort_key_computable(const Expr& expr) {
  const auto* collate = expr.as<Expr::Collate>();
  if (collate != nullptr && !collate->expr) return false;
  const Expr& key = collate != nullptr ? *collate->expr : expr;
  return plan::expr_is_row_computable(key) || key_is_scalar_over_row(key);
}

std::optional<RowWindow> spillable_order_by(const PipelineInput& input) {
  const frontend::SelectStmt& select = *input.select;
  if (!row_folding_enabled() || select.order_by.empty() || select.distinct ||
      choose_pipeline_road(select) != PipelineRoad::Plain) {
    return std::nullopt;
  }
  for (const frontend::OrderByItem& item : select.order_by) {
    // A key given by output position or name refers to the select list, which is not projected
    // until after the sort.
    if (item.output_ordinal || item.output_name || !spill_sort_key_computable(item.expr)) return std::nullopt;
  }
  auto window = eval_row_window(select, input.context);
  if (!window) return std::nullopt;
  return *window;
}

// map_ has to be declared before scope_ and sorter_: the scope keeps its address and the
// collations are looked up through it.
SpillSortSink::SpillSortSink(const PipelineInput& input, const RowWindow& window, std::size_t budget)
    : input_(input),
      map_(input.input_columns),
      window_(window),
      scope_(make_eval_scope(input.context, &map_)),
      sorter_(sort_directions(input.select->order_by), order_by_collations(input.select->order_by, map_),
              input.context.cancel, window.ordered_rows(), budget),
      waiting_(budget, input.select->order_by.size()) {}

Result<void, SqlError> SpillSortSink::sort_row(Row row) {
  const auto& order_by = input_.select->order_by;
  Row keys;
  keys.reserve(order_by.size());
  scope_.row = row;
  for (const frontend::OrderByItem& item : order_by) {
    keys.push_back(ORV_TRY(eval::eval_expr_in_context(item.expr, eval::EvalEnv{scope_, input_.context.resolver})));
  }
  // The row is moved away after the last key, since the keys are evaluated from it.
  return sorter_.add(std::move(keys), std::move(row));
}

Result<bool, SqlError> SpillSortSink::row(Row& row) {
  ORV_CHECK(hold_or_sort(waiting_, row, input_.context.cancel, [this](Row r) { return sort_row(std::move(r)); }));
  return true;
}

// Reads the sorter alone, so rows still in waiting_ would be missing from the answer; that is why
// it is for a sink that has spilled. With OFFSET 10 and LIMIT 5, fifteen rows are drawn from the
// merge and the last five are projected.
Result<QueryResult, SqlError> SpillSortSink::finish() {
  ORV_CHECK(sorter_.finish());
  std::vector<Row> rows;
  ORV_CHECK(sorter_.append_rows(window_.offset.value_or(0), window_.limit, rows));
  QueryResult result =
      ORV_TRY(build_projection(input_.input_columns, input_.select->columns, std::move(rows), input_.context));
  if (is_cancelled(input_.context.cancel)) return std::unexpected(cancelled_error());
  return result;
}

}  // namespace orvanta::sql::select
