/*
 * Thins the rows of a SELECT while the source is still producing them, then hands the survivors to
 * run_select_pipeline for the real answer. prepare tests the statement with serves and builds the
 * sink; row is then called per source row, and finish once at the end, since it empties the sets
 * and buffers that row filled. Projected values serve just to decide whether a row is new: what is
 * stored is the source row, because the pipeline projects again.
 */
#include "sql/select/distinct_sink.h"

#include <iterator>

#include "sql/eval/column_binding.h"
#include "sql/eval/evaluator.h"
#include "sql/frontend/expr_walk.h"
#include "sql/select/aggregate/group_fold.h"
#include "sql/select/output_columns.h"
#include "sql/select/window/row_window.h"

namespace orvanta::sql::select {
namespace {

// An expression that gives the same value, or the same error, each time it
// is evaluated over the same row.
bool repeatable(const Expr& expr) {
  // Refused outright, whatever the subquery contains; otherwise the answer is whether the next
  // call filled in volatile_call.
  if (frontend::contains_subquery(expr)) return false;
  std::optional<std::string> volatile_call;
  frontend::contains_volatile_function(expr, volatile_call);
  return !volatile_call;
}

}  // namespace

bool DistinctSink::serves(const PipelineInput& input) {
  const frontend::SelectStmt& select = *input.select;
  // Exactly one of the two identities (the rewrite never marks a DISTINCT).
  if (!row_folding_enabled() || select.distinct == select.members_only) return false;
  if (choose_pipeline_road(select) != PipelineRoad::Plain) return false;
  // Duplicates dropped ahead of a LIMIT would change the member set: 1, 1, 2 under LIMIT 2 holds
  // just 1, but thinned to 1, 2 first it would hold both. DISTINCT has no such trouble, as its cut
  // comes after de-duplication.
  if (select.members_only && (!select.order_by.empty() || select.limit || select.offset)) return false;
  for (const frontend::SelectItem& item : select.columns) {
    const frontend::SelectItem::Expression* e = item.expression();
    if (e == nullptr ? !std::holds_alternative<frontend::SelectItem::AllColumns>(item.item) : !repeatable(e->expr)) {
      return false;
    }
  }
  const std::size_t width = output_width(select.columns, input.input_columns.size());
  // first_of_kind looks at projected[0] alone in this mode.
  if (select.members_only && width != 1) return false;
  for (const frontend::OrderByItem& item : select.order_by) {
    // Ordinals count from 0 here: with two output columns, 0 and 1 pass and 2 is refused.
    if (item.output_ordinal ? *item.output_ordinal >= width : !repeatable(item.expr)) return false;
  }
  // LIMIT and OFFSET are evaluated before any row is projected.
  return eval_row_window(select, input.context).has_value();
}

std::size_t DistinctSink::MemberHash::operator()(const Value& v) const noexcept {
  return frontend::ValueSetHash{}(v) ^ (static_cast<std::size_t>(v.tag()) * 0x9E3779B97F4A7C15ULL);
}

// Stricter than ValueSetEqual: two values it matches across types both stay, one per type.
// MemberHash mixes in the tag to follow the same split.
bool DistinctSink::MemberEqual::operator()(const Value& a, const Value& b) const noexcept {
  return a.tag() == b.tag() && frontend::ValueSetEqual{}(a, b);
}

std::unique_ptr<DistinctSink> DistinctSink::prepare(const PipelineInput& input) {
  if (!serves(input)) return nullptr;
  return std::unique_ptr<DistinctSink>(new DistinctSink(input));
}

// scope_ takes the address of map_, so map_ has to stay declared before it.
DistinctSink::DistinctSink(const PipelineInput& input)
    : input_(input), map_(input.input_columns), scope_(make_eval_scope(input.context, &map_)) {
  const frontend::SelectStmt& select = *input.select;
  // Column references bound to positions once, not resolved by name per row;
  // reserved, so that the producers' pointers into it stay valid.
  bound_.reserve(select.columns.size() + select.order_by.size());
  // Appends at most one entry per call, so the reservation above suffices. An expression that does
  // not bind is used where it stands in the statement.
  const auto bound = [&](const Expr& e) -> const Expr& {
    std::optional<Expr> b = eval::bind_column_positions(e, map_);
    if (!b) return e;
    return bound_.emplace_back(std::move(*b));
  };
  for (const frontend::SelectItem& item : select.columns) {
    if (const frontend::SelectItem::Expression* e = item.expression()) {
      producers_.push_back(OutputProducer::expression(bound(e->expr)));
    } else {
      // A star becomes one copy per source column: over columns a and b, the list *, a gives three
      // producers.
      for (std::size_t p = 0; p < input.input_columns.size(); ++p) producers_.push_back(OutputProducer::column_copy(p));
    }
  }
  for (const frontend::OrderByItem& item : select.order_by) {
    // Keys that name an output column by position or name need no evaluation on the source row.
    if (!item.output_ordinal && !item.output_name) source_keys_.push_back(&bound(item.expr));
  }
  if (select.distinct) {
    std::vector<Collation> collations;
    for (const TableColumn& c : describe_select_output(select.columns, input.input_columns)) {
      collations.push_back(c.collation);
    }
    rows_seen_.emplace(std::move(collations), 0);
  }
}

bool DistinctSink::first_of_kind(Row& projected) {
  if (rows_seen_) return rows_seen_->insert(projected);
  // Moves the value out of projected, which row clears before filling it again.
  return members_seen_.insert(std::move(projected[0])).second;
}

Result<bool, SqlError> DistinctSink::row(Row& row) {
  if (poll_due(received_++) && is_cancelled(input_.context.cancel)) return std::unexpected(cancelled_error());
  if (row.size() < input_.input_columns.size()) row.resize(input_.input_columns.size());  // short rows read NULL
  // The road computes the source keys of every row before it projects any.
  scope_.row = row;
  // The key values are discarded: this loop exists for the errors, and the pipeline computes the
  // keys again for the kept rows.
  for (const Expr* key : source_keys_) {
    auto v = eval::eval_expr_in_context(*key, eval::EvalEnv{scope_, input_.context.resolver});
    if (!v) return std::unexpected(std::move(v).error());
  }
  // Once a projection has failed the statement can end only in an error, so later rows are read
  // just for key errors. If row 2 fails to project and row 5 fails on a key, row 5's error is
  // returned.
  if (projection_error_) return true;
  projected_.clear();
  for (const OutputProducer& producer : producers_) {
    auto v = producer.produce(row, scope_, input_.context.resolver);
    if (!v) {
      if (source_keys_.empty()) return std::unexpected(std::move(v).error());
      projection_error_ = std::move(v).error();
      return true;
    }
    projected_.push_back(std::move(*v));
  }
  if (first_of_kind(projected_)) {
    // Done last because the producers read the row; the caller's row is left with moved-from
    // values. Kept rows of width 3 give the ends 3, 6, 9.
    kept_values_.insert(kept_values_.end(), std::make_move_iterator(row.begin()), std::make_move_iterator(row.end()));
    kept_ends_.push_back(kept_values_.size());
  }
  return true;
}

Result<QueryResult, SqlError> DistinctSink::finish() {
  if (is_cancelled(input_.context.cancel)) return std::unexpected(cancelled_error());
  if (projection_error_) return std::unexpected(std::move(*projection_error_));
  members_seen_.clear();
  rows_seen_.reset();
  std::vector<Row> kept;
  kept.reserve(kept_ends_.size());
  std::size_t start = 0;
  for (std::size_t i = 0; i < kept_ends_.size(); ++i) {
    if (poll_due(i) && is_cancelled(input_.context.cancel)) return std::unexpected(cancelled_error());
    const auto first = kept_values_.begin() + static_cast<std::ptrdiff_t>(start);
    const auto last = kept_values_.begin() + static_cast<std::ptrdiff_t>(kept_ends_[i]);
    // Row i runs from the previous end to its own: with ends 3 and 6, row 1 takes values 3 to 5.
    kept.emplace_back(std::make_move_iterator(first), std::make_move_iterator(last));
    start = kept_ends_[i];
  }
  // Swapping with an empty vector gives the storage back, which clear would keep, before the
  // pipeline starts allocating.
  std::vector<Value>().swap(kept_values_);
  std::vector<std::size_t>().swap(kept_ends_);
  return run_select_pipeline(std::move(kept), input_);
}

}  // namespace orvanta::sql::select
