/*
 * Runs a DISTINCT select over scanned rows in batches and turns to sorting on disk when the
 * distinct rows grow too large. spillable_distinct() decides beforehand whether a statement
 * qualifies and gives the plan the sink is built from. row() gathers rows, and feed_batch() turns
 * them into sort keys and projected rows, then keeps or sorts each one. start_spill() flips
 * spilling_ once, after which rows flow through by_identity_ and, in drop_repeats(), on into
 * by_order_. finish() must come once, after the last row, because it empties the last batch and
 * moves the names and rows out.
 */
#include "sql/select/spill/spill_distinct_sink.h"

#include <iterator>
#include <utility>

#include "common/internal_error.h"
#include "sql/frontend/query.h"
#include "sql/rows/row_heap_bytes.h"
#include "sql/select/aggregate/group_fold.h"
#include "sql/select/order_by_keys.h"
#include "sql/select/output_columns.h"
#include "sql/select/result_projection.h"
#include "sql/select/row_set.h"
#include "sql/select/order_by_sort.h"
#include "sql/select/select_context.h"

namespace orvanta::sql::select {
namespace {

// Rows projected together once the budget is passed: the road's steps run
// over a batch at a time.
constexpr std::size_t kDistinctBatchRows = 256;

std::vector<Collation> distinct_output_collations(std::span<const TableColumn> output) {
  std::vector<Collation> out;
  out.reserve(output.size());
  for (const TableColumn& c : output) out.push_back(c.collation);
  return out;
}

// The second sorter's items: the ORDER BY's, then the arrival number.
std::vector<sql::OrderByItem> order_then_arrival(std::span<const frontend::OrderByItem> order_by) {
  // The extra item compares the arrival number, which no two rows share, so ties on the ORDER BY
  // keys come out in scan order. Without an ORDER BY it is the only item and the whole output
  // keeps scan order.
  std::vector<sql::OrderByItem> items = sort_directions(order_by);
  items.push_back(sql::OrderByItem{});
  return items;
}

}  // namespace

std::optional<SpillDistinctPlan> spillable_distinct(const PipelineInput& input) {
  const frontend::SelectStmt& select = *input.select;
  if (!row_folding_enabled() || !select.distinct || select.members_only ||
      choose_pipeline_road(select) != PipelineRoad::Plain) {
    return std::nullopt;
  }
  // An ORDER BY position out of range is refused before any row.
  const std::size_t width = output_width(select.columns, input.input_columns.size());
  for (const frontend::OrderByItem& item : select.order_by) {
    // Ordinals count from zero: with three output columns, 0 to 2 pass and 3 leaves the statement
    // to the plain road.
    if (item.output_ordinal && *item.output_ordinal >= width) return std::nullopt;
  }
  auto window = eval_row_window(select, input.context);
  if (!window) return std::nullopt;
  const std::vector<TableColumn> output = describe_select_output(select.columns, input.input_columns);
  auto collations =
      output_sort_key_collations(select.order_by, ColumnMap(output), ColumnMap(input.input_columns));
  if (!collations) return std::nullopt;
  return SpillDistinctPlan{*window, std::move(*collations)};
}

// Members are built in declaration order: output_ has to precede output_map_ and collations_, and
// collations_ has to precede seen_ and be complete by then.
SpillDistinctSink::SpillDistinctSink(const PipelineInput& input, const SpillDistinctPlan& plan, std::size_t budget)
    : input_(input),
      window_(plan.window),
      key_collations_(plan.key_collations),
      budget_(budget),
      source_map_(input.input_columns),
      output_(describe_select_output(input.select->columns, input.input_columns)),
      output_map_(output_),
      collations_(distinct_output_collations(output_)),
      seen_(collations_, 0),
      by_identity_(GroupKeyOrder{}, input.context.cancel, budget / 2),
      by_order_(order_then_arrival(input.select->order_by), plan.key_collations, input.context.cancel,
                plan.window.ordered_rows(), budget / 2) {}

Result<bool, SqlError> SpillDistinctSink::row(Row& row) {
  any_ = true;
  batch_.push_back(std::move(row));
  // With 300 scanned rows, the 256th runs a full batch here and the remaining 44 wait for
  // finish().
  if (batch_.size() >= kDistinctBatchRows) ORV_CHECK(feed_batch());
  return true;
}

Result<void, SqlError> SpillDistinctSink::feed_batch() {
  const frontend::SelectStmt& select = *input_.select;
  const bool ordered = !select.order_by.empty();
  std::vector<Row> batch = std::move(batch_);
  batch_.clear();
  // The road computes every row's keys before it projects any row.
  SortKeys keys;
  if (ordered) keys = ORV_TRY(pre_projection_sort_keys(batch, select.order_by, source_map_, input_.context));
  // After a projection failure later batches still compute their keys, since a key error there
  // takes precedence, but nothing more is projected or kept.
  if (projection_error_) return {};
  auto projected = build_projection(input_.input_columns, select.columns, std::move(batch), input_.context);
  if (!projected) {
    // Without an ORDER BY no key error can follow, so the projection error is final at once.
    if (!ordered) return std::unexpected(std::move(projected).error());
    projection_error_ = std::move(projected).error();
    return {};
  }
  if (!named_) {
    names_ = projected->columns;
    named_ = true;
  }
  if (ordered) {
    // This reads the projected rows, so it must run before the loop below moves them away.
    ORV_CHECK(bind_output_sort_keys(keys, select.order_by, projected->rows, output_map_, input_.context.cancel));
  }
  for (std::size_t i = 0; i < projected->rows.size(); ++i) {
    Row& out = projected->rows[i];
    Row key = ordered ? std::move(keys[i]) : Row{};
    if (spilling_) {
      // A repeat of a row kept before the spill needs no sorting.
      if (!seen_.contains(out)) ORV_CHECK(add_to_sorter(std::move(key), std::move(out)));
      continue;
    }
    if (!seen_.insert(out)) continue;
    // The row, its key and the set's copy of the row.
    kept_bytes_ += 2 * row_bytes(out) + row_bytes(key);
    kept_rows_.push_back(std::move(out));
    if (ordered) kept_keys_.push_back(std::move(key));
    // The row that crosses the limit is already in kept_rows_, so start_spill() moves it with the
    // others, and the rest of this batch takes the branch above.
    if (kept_bytes_ > budget_ / 2) ORV_CHECK(start_spill());
  }
  return {};
}

Result<void, SqlError> SpillDistinctSink::start_spill() {
  spilling_ = true;
  for (std::size_t i = 0; i < kept_rows_.size(); ++i) {
    if (poll_due(i) && is_cancelled(input_.context.cancel)) return std::unexpected(cancelled_error());
    // Moving the kept rows in their stored order gives them the lowest arrival numbers, ahead of
    // every later row. kept_keys_ is empty when there is no ORDER BY.
    ORV_CHECK(add_to_sorter(kept_keys_.empty() ? Row{} : std::move(kept_keys_[i]), std::move(kept_rows_[i])));
  }
  // Swapping with a temporary releases the storage, which clear() would hold on to.
  std::vector<Row>().swap(kept_rows_);
  SortKeys().swap(kept_keys_);
  return {};
}

Result<void, SqlError> SpillDistinctSink::add_to_sorter(Row keys, Row out) {
  // The hash may turn negative in the cast. That does no harm, because only its equality matters
  // for bringing like rows together.
  Row identity{Value::integer(static_cast<std::int64_t>(RowKeyHash{}(collate_row_values(out, collations_))))};
  // Laid out as the ORDER BY keys, the arrival number, the output row.
  Row pair = std::move(keys);
  // With two ORDER BY keys and three output columns, the pair holds the keys at 0 and 1, the
  // arrival number at 2 and the output at 3 to 5. drop_repeats() splits it at the same place.
  pair.reserve(pair.size() + 1 + out.size());
  pair.push_back(Value::integer(arrival_++));
  pair.insert(pair.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
  return by_identity_.add(std::move(identity), std::move(pair));
}

Result<void, SqlError> SpillDistinctSink::drop_repeats() {
  seen_ = RowSet(collations_, 0);  // every row is in the sorter now
  ORV_CHECK(by_identity_.finish());
  const std::size_t key_count = input_.select->order_by.size();
  // The kept rows' identities in the current run of equal hashes: rows of one
  // kind share a hash, so a run holds every row equal to its members.
  std::vector<Row> run;
  Row hash;
  Row last_hash;
  Row pair;
  std::uint64_t seen = 0;
  while (ORV_TRY(by_identity_.next(hash, pair))) {
    if (poll_due(seen) && is_cancelled(input_.context.cancel)) return std::unexpected(cancelled_error());
    // The first row has no previous hash to compare with, so the counter is tested first.
    if (seen++ == 0 || by_identity_.compare(hash, last_hash) != 0) {
      run.clear();
      last_hash = std::move(hash);
    }
    const auto out_begin = pair.begin() + static_cast<std::ptrdiff_t>(key_count + 1);
    // The identity is computed while pair is whole, since the moves below empty its values.
    Row identity = collate_row_values(std::span<const Value>(out_begin, pair.end()), collations_);
    bool repeat = false;
    // Different rows can share a hash, so equality decides: for A, B, A under one hash, A and B
    // are kept and the second A is dropped.
    for (const Row& kept : run) repeat = repeat || RowKeyEqual{}(kept, identity);
    if (repeat) continue;
    run.push_back(std::move(identity));
    Row order(std::make_move_iterator(pair.begin()), std::make_move_iterator(out_begin));
    Row out(std::make_move_iterator(out_begin), std::make_move_iterator(pair.end()));
    ORV_CHECK(by_order_.add(std::move(order), std::move(out)));
  }
  return {};
}

Result<QueryResult, SqlError> SpillDistinctSink::finish_in_memory() {
  const frontend::SelectStmt& select = *input_.select;
  if (!select.order_by.empty()) {
    ORV_CHECK(select_top_k_rows(kept_rows_, kept_keys_, select.order_by, key_collations_, std::nullopt,
                                input_.context.cancel));
  }
  // The window counts sorted, distinct rows, so it can only be cut after the sort.
  window_.apply(kept_rows_);
  QueryResult result;
  result.columns = std::move(names_);
  result.rows = std::move(kept_rows_);
  return result;
}

Result<QueryResult, SqlError> SpillDistinctSink::finish() {
  // The last batch may itself start the spill or raise the first projection error, so both are
  // tested only after it.
  if (!batch_.empty()) ORV_CHECK(feed_batch());
  if (projection_error_) return std::unexpected(std::move(*projection_error_));
  if (!spilling_) return finish_in_memory();
  ORV_CHECK(drop_repeats());
  ORV_CHECK(by_order_.finish());
  QueryResult result;
  result.columns = std::move(names_);
  ORV_CHECK(by_order_.append_rows(window_.offset.value_or(0), window_.limit, result.rows));
  if (is_cancelled(input_.context.cancel)) return std::unexpected(cancelled_error());
  return result;
}

}  // namespace orvanta::sql::select
