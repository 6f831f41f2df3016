/*
 * Collects rows whose window values are already computed and builds the statement's result from
 * them. Without an ORDER BY, add() puts a row straight into its slot; otherwise it evaluates the
 * sort keys and passes the row to the sorter. finish() then runs the ordinary pipeline over the
 * surviving rows, with a copy of the statement from which the steps already done are removed.
 */
#include "sql/select/spill/spill_window_output.h"

#include <algorithm>
#include <utility>

#include "sql/eval/evaluator.h"
#include "sql/select/select_context.h"
#include "sql/select/spill/spill_sort_sink.h"

namespace orvanta::sql::select {

namespace {

std::vector<sql::OrderByItem> output_directions(const frontend::SelectStmt& select) {
  std::vector<sql::OrderByItem> directions = sort_directions(select.order_by);
  // Rows need not arrive in scan order, so the sorter's stability alone would not settle ties as
  // the scan did.
  directions.push_back(sql::OrderByItem{});  // the scan position, ascending
  return directions;
}

KeyCollations output_collations(const frontend::SelectStmt& select, const ColumnMap& map) {
  KeyCollations collations = order_by_collations(select.order_by, map);
  // Keeps one collation entry per direction, the last for the scan position.
  collations.emplace_back();
  return collations;
}

}  // namespace

bool window_output_order_spillable(const frontend::SelectStmt& select) {
  for (const frontend::OrderByItem& item : select.order_by) {
    if (item.output_ordinal || item.output_name || !spill_sort_key_computable(item.expr)) return false;
  }
  return true;
}

SpillWindowOutput::SpillWindowOutput(const PipelineInput& input, std::vector<frontend::SelectItem> items,
                                     std::size_t calls, const RowWindow& window, std::uint64_t arrived,
                                     std::size_t budget)
    : input_(input),
      map_(input.input_columns),
      items_(std::move(items)),
      calls_(calls),
      window_(window),
      scope_(make_eval_scope(input.context, &map_)),
      sorter_(output_directions(*input.select), output_collations(*input.select, map_), input.context.cancel,
              window.ordered_rows(), budget),
      placed_(input.select->order_by.empty()) {
  if (!placed_) return;
  // Capping at arrived keeps the subtraction below from wrapping. With 10 rows, OFFSET 8 and LIMIT
  // 5, skip_ is 8 and two slots are made; OFFSET 20 gives skip_ 10 and no slots.
  skip_ = std::min<std::uint64_t>(window.offset.value_or(0), arrived);
  kept_.resize(std::min<std::uint64_t>(window.limit.value_or(arrived), arrived - skip_));
}

Result<void, SqlError> SpillWindowOutput::add(Row row) {
  if (placed_) {
    const std::uint64_t at = static_cast<std::uint64_t>(row.back().as_integer());
    // The first test must come first, as at - skip_ is unsigned and would wrap for an earlier row.
    if (at >= skip_ && at - skip_ < kept_.size()) kept_[at - skip_] = std::move(row);
    return {};
  }
  const auto& order_by = input_.select->order_by;
  Row keys;
  keys.reserve(order_by.size() + 1);
  scope_.row = row;
  for (const frontend::OrderByItem& item : order_by) {
    keys.push_back(ORV_TRY(eval::eval_expr_in_context(item.expr, eval::EvalEnv{scope_, input_.context.resolver})));
  }
  // Read before the row is moved into the sorter.
  keys.push_back(row.back());
  return sorter_.add(std::move(keys), std::move(row));
}

Result<QueryResult, SqlError> SpillWindowOutput::finish() {
  ORV_CHECK(sorter_.finish());
  std::vector<Row> rows = std::move(kept_);
  // kept_ is empty on this path, so the limit counts from zero.
  if (!placed_) ORV_CHECK(sorter_.append_rows(window_.offset.value_or(0), window_.limit, rows));
  frontend::SelectStmt rewritten = *input_.select;
  rewritten.columns = items_;
  // The filter, order and cut have been applied; an OFFSET left in place would drop rows a second
  // time.
  rewritten.where_clause.reset();
  rewritten.order_by.clear();
  rewritten.limit.reset();
  rewritten.offset.reset();
  PipelineInput next = input_;
  // The pipeline reads the local copy through this pointer, so the copy must live until the call
  // returns.
  next.select = &rewritten;
  // With 3 input columns and 2 calls the width is 6: the values are columns 3 and 4, the scan
  // position column 5.
  next.row_width = input_.row_width + calls_ + 1;
  next.where_applied = true;
  return run_select_pipeline(std::move(rows), next);
}

}  // namespace orvanta::sql::select
