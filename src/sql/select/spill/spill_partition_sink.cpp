#include "sql/select/spill/spill_partition_sink.h"

#include <span>
#include <utility>

#include "sql/eval/evaluator.h"
#include "sql/frontend/query.h"
#include "sql/plan/plan_support.h"
#include "sql/select/aggregate/group_by.h"
#include "sql/select/aggregate/group_fold.h"
#include "sql/select/order_by_keys.h"
#include "sql/select/select_context.h"
#include "sql/select/spill/spill_window_output.h"
#include "sql/select/spill/spill_window_sink.h"

namespace orvanta::sql::select {

namespace {

bool same_order_item(const frontend::OrderByItem& a, const frontend::OrderByItem& b) {
  return plan::expr_text_equal(a.expr, b.expr) && a.descending == b.descending && a.nulls_first == b.nulls_first &&
         a.output_ordinal == b.output_ordinal && a.output_name == b.output_name;
}

bool same_window(const frontend::WindowSpec& a, const frontend::WindowSpec& b) {
  if (a.partition_by.size() != b.partition_by.size() || a.order_by.size() != b.order_by.size()) return false;
  for (std::size_t i = 0; i < a.partition_by.size(); ++i) {
    if (!plan::expr_text_equal(a.partition_by[i], b.partition_by[i])) return false;
  }
  for (std::size_t i = 0; i < a.order_by.size(); ++i) {
    if (!same_order_item(a.order_by[i], b.order_by[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<SpillPartitionPlan> spillable_partitions(const PipelineInput& input) {
  const frontend::SelectStmt& select = *input.select;
  if (!row_folding_enabled() || choose_pipeline_road(select) != PipelineRoad::Window || select.distinct ||
      !select.group_by.empty() || select.having || is_aggregate_query(select) ||
      !window_output_order_spillable(select)) {
    return std::nullopt;
  }
  // A call the road refuses is the road's to report.
  auto calls = WindowCalls::lift(input);
  if (!calls || calls->calls().empty()) return std::nullopt;
  const frontend::WindowSpec& first = calls->calls().front().spec;
  if (!window_keys_computable(first)) return std::nullopt;
  for (const WindowCall& call : calls->calls()) {
    if (!same_window(call.spec, first)) return std::nullopt;
    // RANK and DENSE_RANK without an ORDER BY fail on the first partition.
    if ((call.name == "RANK" || call.name == "DENSE_RANK") && call.spec.order_by.empty()) return std::nullopt;
  }
  auto window = eval_row_window(select, input.context);
  if (!window) return std::nullopt;
  return SpillPartitionPlan{std::move(*calls), *window};
}

SpillPartitionSink::SpillPartitionSink(const PipelineInput& input, SpillPartitionPlan plan, std::size_t budget)
    : input_(input),
      map_(input.input_columns),
      plan_(std::move(plan)),
      budget_(budget),
      keys_(window_keys(plan_.calls.calls().front().spec)),
      scope_(make_eval_scope(input.context, &map_)),
      sorter_(sort_directions(keys_), order_by_collations(keys_, map_), input.context.cancel, std::nullopt,
              budget) {}

Result<bool, SqlError> SpillPartitionSink::row(Row& row) {
  Row keys;
  keys.reserve(keys_.size());
  scope_.row = row;
  for (const frontend::OrderByItem& item : keys_) {
    keys.push_back(ORV_TRY(eval::eval_expr_in_context(item.expr, eval::EvalEnv{scope_, input_.context.resolver})));
  }
  row.push_back(Value::integer(arrival_++));
  ORV_CHECK(sorter_.add(std::move(keys), std::move(row)));
  return true;
}

std::vector<Row> SpillPartitionSink::take_rows() {
  std::vector<Row> rows = std::move(sorter_.held_rows());
  for (Row& row : rows) row.pop_back();
  return rows;
}

Result<void, SqlError> SpillPartitionSink::flush_partition(std::vector<Row>& rows, SpillWindowOutput& output) {
  if (rows.empty()) return {};
  std::vector<Value> arrivals;
  arrivals.reserve(rows.size());
  for (Row& row : rows) {
    arrivals.push_back(std::move(row.back()));
    row.pop_back();
  }
  ORV_CHECK(plan_.calls.compute(rows, input_));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].push_back(std::move(arrivals[i]));
    ORV_CHECK(output.add(std::move(rows[i])));
  }
  rows.clear();
  return {};
}

Result<QueryResult, SqlError> SpillPartitionSink::finish() {
  ORV_CHECK(sorter_.finish());
  SpillWindowOutput output(input_, plan_.calls.items(), plan_.calls.calls().size(), plan_.window, budget_);
  const std::size_t partition_keys = plan_.calls.calls().front().spec.partition_by.size();
  const std::vector<sql::OrderByItem> directions = sort_directions(keys_);
  const KeyCollations collations = order_by_collations(keys_, map_);
  const auto same_partition = [&](const Row& a, const Row& b) {
    return compare_order_by(std::span<const Value>(a).first(partition_keys),
                            std::span<const Value>(b).first(partition_keys),
                            std::span(directions).first(partition_keys),
                            std::span(collations).first(partition_keys)) == 0;
  };
  std::vector<Row> partition;
  Row keys;
  Row last;
  Row row;
  while (ORV_TRY(sorter_.next(keys, row))) {
    if (!partition.empty() && !same_partition(last, keys)) ORV_CHECK(flush_partition(partition, output));
    partition.push_back(std::move(row));
    last = std::move(keys);
  }
  ORV_CHECK(flush_partition(partition, output));
  return output.finish();
}

}  // namespace orvanta::sql::select
