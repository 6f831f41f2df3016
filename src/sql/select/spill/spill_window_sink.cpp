/*
 * Collects scanned rows and counts a ranking over them in a single pass over sorted data.
 * spillable_ranking first decides whether a statement qualifies and yields the plan the sink is
 * built from. The scan then feeds row(), and afterwards the caller ends in one of two ways:
 * take_rows() when spilled() is false, finish() when it is true.
 */
#include "sql/select/spill/spill_window_sink.h"

#include <span>
#include <utility>

#include "sql/eval/evaluator.h"
#include "sql/frontend/query.h"
#include "sql/plan/single_table_select.h"
#include "sql/select/aggregate/group_by.h"
#include "sql/select/aggregate/group_fold.h"
#include "sql/select/order_by_keys.h"
#include "sql/select/select_context.h"
#include "sql/select/spill/spill_sort_sink.h"
#include "sql/select/spill/spill_window_output.h"

namespace orvanta::sql::select {

// The items own clones of the expressions. PARTITION BY items come first and none is dropped,
// because finish() splits each key row at partition_by.size().
std::vector<frontend::OrderByItem> window_keys(const frontend::WindowSpec& spec) {
  std::vector<frontend::OrderByItem> keys;
  for (const Expr& e : spec.partition_by) {
    frontend::OrderByItem item;
    item.expr = e.clone();
    keys.push_back(std::move(item));
  }
  for (const frontend::OrderByItem& o : spec.order_by) {
    frontend::OrderByItem item;
    item.expr = o.expr.clone();
    item.descending = o.descending;
    item.nulls_first = o.nulls_first;
    keys.push_back(std::move(item));
  }
  return keys;
}

bool window_keys_computable(const frontend::WindowSpec& spec) {
  for (const Expr& e : spec.partition_by) {
    if (!spill_sort_key_computable(e)) return false;
  }
  for (const frontend::OrderByItem& o : spec.order_by) {
    // An ordinal or output name refers to the select list rather than to an expression over the
    // scanned row, so it cannot serve as a sort key here.
    if (o.output_ordinal || o.output_name || !spill_sort_key_computable(o.expr)) return false;
  }
  return true;
}

std::optional<SpillRankingPlan> spillable_ranking(const PipelineInput& input) {
  const frontend::SelectStmt& select = *input.select;
  if (!row_folding_enabled() || choose_pipeline_road(select) != PipelineRoad::Window || select.distinct ||
      !select.group_by.empty() || select.having || is_aggregate_query(select) ||
      !window_output_order_spillable(select)) {
    return std::nullopt;
  }
  std::optional<LoneRankingCall> call = lone_ranking_call(input);
  if (!call || !window_keys_computable(call->spec)) return std::nullopt;
  auto window = eval_row_window(select, input.context);
  // A row window that yields no value also gives nullopt; no error is reported from here.
  if (!window) return std::nullopt;
  return SpillRankingPlan{std::move(*call), *window};
}

// Initialisation follows the member order in the class: keys_ reads plan_ after the move, and
// sorter_ reads keys_ and map_, so those declarations must stay in that order.
SpillRankingSink::SpillRankingSink(const PipelineInput& input, SpillRankingPlan plan, std::size_t budget)
    : input_(input),
      map_(input.input_columns),
      plan_(std::move(plan)),
      budget_(budget),
      keys_(window_keys(plan_.call.spec)),
      scope_(make_eval_scope(input.context, &map_)),
      sorter_(sort_directions(keys_), order_by_collations(keys_, map_), input.context.cancel, std::nullopt,
              budget),
      waiting_(budget, keys_.size()) {}

Result<void, SqlError> SpillRankingSink::sort_row(Row row) {
  Row keys;
  keys.reserve(keys_.size());
  scope_.row = row;
  for (const frontend::OrderByItem& item : keys_) {
    keys.push_back(ORV_TRY(eval::eval_expr_in_context(item.expr, eval::EvalEnv{scope_, input_.context.resolver})));
  }
  // The number goes on after the keys are evaluated, so they see just the scan's columns. It stays
  // the last value of the row, and arrival_ ends up as the row count given to the output stage.
  row.push_back(Value::integer(arrival_++));
  return sorter_.add(std::move(keys), std::move(row));
}

Result<bool, SqlError> SpillRankingSink::row(Row& row) {
  ORV_CHECK(hold_or_sort(waiting_, row, input_.context.cancel, [this](Row r) { return sort_row(std::move(r)); }));
  return true;
}

std::vector<Row> SpillRankingSink::take_rows() {
  if (!waiting_.passed()) return waiting_.take();
  std::vector<Row> rows = std::move(sorter_.held_rows());
  // Only rows that went through sort_row carry a scan position, so it is removed here and not from
  // those still in waiting_.
  for (Row& row : rows) row.pop_back();
  return rows;
}

Result<QueryResult, SqlError> SpillRankingSink::finish() {
  ORV_CHECK(sorter_.finish());
  const std::size_t partition_keys = plan_.call.spec.partition_by.size();
  const std::string& name = plan_.call.name;
  SpillWindowOutput output(input_, plan_.call.items, 1, plan_.window, static_cast<std::uint64_t>(arrival_),
                           budget_);
  Row keys;
  Row row;
  Row last;
  bool any = false;
  std::int64_t position = 0;  // in the partition, from 0
  std::int64_t rank = 0;
  std::int64_t dense = 0;
  const std::vector<sql::OrderByItem> directions = sort_directions(keys_);
  const KeyCollations collations = order_by_collations(keys_, map_);
  // An empty range counts as equal: without PARTITION BY all rows form one partition, and without
  // ORDER BY all rows of a partition are peers with rank 1.
  auto equal = [&](std::size_t from, std::size_t to) {
    if (from == to) return true;
    return compare_order_by(std::span<const Value>(last).subspan(from, to - from),
                            std::span<const Value>(keys).subspan(from, to - from),
                            std::span(directions).subspan(from, to - from),
                            std::span(collations).subspan(from, to - from)) == 0;
  };
  for (std::uint64_t seen = 0; ORV_TRY(sorter_.next(keys, row)); ++seen) {
    if (poll_due(seen) && is_cancelled(input_.context.cancel)) return std::unexpected(cancelled_error());
    // The test of any must come first, since last holds no keys before the first row.
    if (!any || !equal(0, partition_keys)) {
      position = 0;
      rank = 1;
      dense = 1;
    } else {
      ++position;
      if (!equal(partition_keys, keys.size())) {
        // For order keys 10, 20, 20, 30 in one partition, position runs 0, 1, 2, 3, rank gives 1,
        // 2, 2, 4 and dense gives 1, 2, 2, 3.
        rank = position + 1;
        ++dense;
      }
    }
    // Any name other than the first two takes the dense count, so a further ranking function would
    // need its own branch.
    const std::int64_t value = name == "ROW_NUMBER" ? position + 1 : name == "RANK" ? rank : dense;
    row.insert(row.end() - 1, Value::integer(value));  // before the scan position
    ORV_CHECK(output.add(std::move(row)));
    last = std::move(keys);
    any = true;
  }
  return output.finish();
}

}  // namespace orvanta::sql::select
