/*
 * Decides whether a statement's window calls can be answered one partition at a time, and answers
 * them so once the scanned rows spill. spillable_partitions makes the plan the sink is built with,
 * and row() then holds or sorts what the scan delivers. After the scan the caller uses take_rows()
 * if nothing was spilled and finish() otherwise. finish() gathers the merged rows into a Partition
 * and flushes it to the output stage when the partition keys change. The counter arrival_ numbers
 * the sorted rows, and that number travels as the last key until it becomes the last column of an
 * output row.
 */
#include "sql/select/spill/spill_partition_sink.h"

#include <span>
#include <utility>

#include "sql/eval/evaluator.h"
#include "sql/frontend/expr_walk.h"
#include "sql/frontend/query.h"
#include "sql/plan/plan_support.h"
#include "sql/select/aggregate/group_by.h"
#include "sql/select/aggregate/group_fold.h"
#include "sql/select/order_by_keys.h"
#include "sql/select/select_context.h"
#include "sql/rows/row_heap_bytes.h"
#include "sql/select/spill/spill_partition_stream.h"
#include "sql/select/spill/spill_run.h"
#include "sql/select/spill/spill_window_output.h"
#include "sql/select/spill/spill_window_sink.h"

namespace orvanta::sql::select {

namespace {

bool same_order_item(const frontend::OrderByItem& a, const frontend::OrderByItem& b) {
  return plan::expr_text_equal(a.expr, b.expr) && a.descending == b.descending && a.nulls_first == b.nulls_first &&
         a.output_ordinal == b.output_ordinal && a.output_name == b.output_name;
}

// One sort serves all the calls, so the keys must match item by item and in the same order:
// PARTITION BY a, b and PARTITION BY b, a count as different. Frames are not compared, since each
// call carries its own plan.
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

// An empty result sends the statement down another road, so each test here declines rather than
// raising an error.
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
    // Arguments are evaluated in window order here, in scan order there.
    for (const Expr& arg : call.args) {
      std::optional<std::string> found;
      frontend::contains_volatile_function(arg, found);
      if (found) return std::nullopt;
    }
  }
  auto window = eval_row_window(select, input.context);
  if (!window) return std::nullopt;
  return SpillPartitionPlan{std::move(*calls), *window};
}

// Members are initialised in declaration order: keys_ reads plan_, and directions_ and collations_
// read keys_. The plan must hold at least one call, which spillable_partitions checks.
SpillPartitionSink::SpillPartitionSink(const PipelineInput& input, SpillPartitionPlan plan, std::size_t budget)
    : input_(input),
      map_(input.input_columns),
      plan_(std::move(plan)),
      budget_(budget),
      keys_(window_keys(plan_.calls.calls().front().spec)),
      partition_keys_(plan_.calls.calls().front().spec.partition_by.size()),
      directions_(sort_directions(keys_)),
      collations_(order_by_collations(keys_, map_)),
      streams_(partition_streams(plan_.calls)),
      scope_(make_eval_scope(input.context, &map_)),
      // The scan position rides after the keys, never compared: the sort is
      // stable, so rows equal on the keys keep the scan's order.
      sorter_(directions_, collations_, input.context.cancel, std::nullopt, budget),
      waiting_(budget, keys_.size()) {}

Result<void, SqlError> SpillPartitionSink::sort_row(Row row) {
  Row keys;
  keys.reserve(keys_.size() + 1);
  scope_.row = row;
  for (const frontend::OrderByItem& item : keys_) {
    keys.push_back(ORV_TRY(eval::eval_expr_in_context(item.expr, eval::EvalEnv{scope_, input_.context.resolver})));
  }
  // The extra key makes the key row one longer than directions_. arrival_ also ends up as the
  // count of sorted rows, which finish() hands to the output stage.
  keys.push_back(Value::integer(arrival_++));
  return sorter_.add(std::move(keys), std::move(row));
}

Result<bool, SqlError> SpillPartitionSink::row(Row& row) {
  ORV_CHECK(hold_or_sort(waiting_, row, input_.context.cancel, [this](Row r) { return sort_row(std::move(r)); }));
  return true;
}

// Rows are either still waiting, with no keys computed, or in the sorter's memory beside their
// keys.
std::vector<Row> SpillPartitionSink::take_rows() {
  if (!waiting_.passed()) return waiting_.take();
  // Swapping with an empty vector releases the storage, which clear() would keep.
  std::vector<Row>().swap(sorter_.held_keys());  // not needed on the window road
  return std::move(sorter_.held_rows());
}

// The rows of the partition being read: held while they fit the budget,
// then (when every call streams) written to a file of their own.
struct SpillPartitionSink::Partition {
  std::vector<Row> keys;
  std::vector<Row> rows;
  // Bytes of keys and rows in memory; back to zero once they move to the file.
  std::uint64_t held = 0;
  // Counts the rows in the file too, so it stays right when `rows` has been emptied.
  std::size_t count = 0;
  std::optional<SpillFile> file;
  std::optional<SpillRunWriter> writer;  // writes to `file`

  void clear() {
    keys.clear();
    rows.clear();
    held = 0;
    count = 0;
    // The writer goes before the file it writes to.
    writer.reset();
    file.reset();
  }
};

Result<void, SqlError> SpillPartitionSink::add_to_partition(Partition& p, Row keys, Row row) {
  ++p.count;
  if (p.writer) return p.writer->add(keys, row);
  p.held += row_bytes(keys) + row_bytes(row);
  p.keys.push_back(std::move(keys));
  p.rows.push_back(std::move(row));
  // Tested after the row is stored, so the row that crosses half the budget moves to the file with
  // the rest. If some call cannot stream, the partition just keeps growing in memory.
  if (p.held <= budget_ / 2 || !streams_) return {};
  p.file.emplace(ORV_TRY(SpillFile::create()));
  p.writer.emplace(*p.file, spill_block_bytes(budget_ / 2));
  // Written in arrival order, so the file keeps the window order that streaming depends on.
  for (std::size_t i = 0; i < p.rows.size(); ++i) ORV_CHECK(p.writer->add(p.keys[i], p.rows[i]));
  p.keys.clear();
  p.rows.clear();
  p.held = 0;
  return {};
}

Result<void, SqlError> SpillPartitionSink::flush_partition(Partition& p, SpillWindowOutput& output) {
  if (p.writer) {
    // The run is finished before it is read, and the partition is cleared only after streaming,
    // because clear() drops the file.
    const StoredPartition stored{*p.file, ORV_TRY(p.writer->finish()), p.count};
    ORV_CHECK(stream_partition(stored, plan_.calls, input_, partition_keys_, directions_, collations_, output));
    p.clear();
    return {};
  }
  std::vector<Row>& rows = p.rows;
  if (rows.empty()) return {};
  ORV_CHECK(plan_.calls.compute(rows, input_));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Leaves the row as its columns, the calls' values, then the scan position, the same layout
    // the streamed road produces.
    rows[i].push_back(std::move(p.keys[i].back()));  // the scan position
    ORV_CHECK(output.add(std::move(rows[i])));
  }
  p.clear();
  return {};
}

Result<QueryResult, SqlError> SpillPartitionSink::finish() {
  ORV_CHECK(sorter_.finish());
  // The partition and the output stage live at once: half the budget each.
  SpillWindowOutput output(input_, plan_.calls.items(), plan_.calls.calls().size(), plan_.window,
                           static_cast<std::uint64_t>(arrival_), budget_ / 2);
  // Compares with the sort's own directions and collations over the leading keys only, so a change
  // in the window's ORDER BY keys does not end a partition.
  const auto same_partition = [&](const Row& a, const Row& b) {
    return compare_order_by(std::span<const Value>(a).first(partition_keys_),
                            std::span<const Value>(b).first(partition_keys_),
                            std::span(directions_).first(partition_keys_),
                            std::span(collations_).first(partition_keys_)) == 0;
  };
  Partition partition;
  Row keys;
  Row last;
  Row row;
  for (std::uint64_t seen = 0; ORV_TRY(sorter_.next(keys, row)); ++seen) {
    if (poll_due(seen) && is_cancelled(input_.context.cancel)) return std::unexpected(cancelled_error());
    // The new row's keys reveal that the previous partition is complete. With partition keys a, a,
    // b, the third row flushes the first two before it is added.
    if (partition.count > 0 && !same_partition(last, keys)) ORV_CHECK(flush_partition(partition, output));
    // A copy, because the next line moves the keys into the partition.
    last = keys;
    ORV_CHECK(add_to_partition(partition, std::move(keys), std::move(row)));
  }
  // No later row ends the last partition. If no rows came at all, the flush returns at once.
  ORV_CHECK(flush_partition(partition, output));
  return output.finish();
}

}  // namespace orvanta::sql::select
