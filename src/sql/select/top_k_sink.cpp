#include "sql/select/top_k_sink.h"

#include <algorithm>

#include "sql/frontend/query.h"
#include "sql/plan/single_table_select.h"
#include "sql/select/aggregate/group_fold.h"
#include "sql/select/order_by_sort.h"
#include "sql/select/window/row_window.h"
#include "sql/eval/evaluator.h"
#include "sql/select/select_context.h"

namespace orvanta::sql::select {
namespace {

// Rows buffered between cuts at least; a cut costs about one comparison per
// buffered row, so a larger buffer spends memory to save little time.
constexpr std::size_t kMinBuffer = 4096;

// Whether compare_order_by orders two keys of one item totally: NULL against
// anything, else two values of one type among INTEGER, TEXT and BLOB (REAL
// has NaN, and INTEGER against REAL is not transitive).
bool totally_ordered(const Value& a, const Value& b) {
  if (a.is_null() || b.is_null()) return true;
  if (a.tag() != b.tag()) return false;
  return a.is(TypeTag::Integer) || a.is(TypeTag::Text) || a.is(TypeTag::Blob);
}

}  // namespace

std::optional<std::size_t> streamable_top_k(const PipelineInput& input) {
  const frontend::SelectStmt& select = *input.select;
  if (!row_folding_enabled() || select.order_by.empty() || select.distinct || choose_pipeline_road(select) != PipelineRoad::Plain) {
    return std::nullopt;
  }
  for (const frontend::OrderByItem& item : select.order_by) {
    if (item.output_ordinal || item.output_name || !plan::expr_is_row_computable(item.expr)) return std::nullopt;
  }
  const auto window = eval_row_window(select, input.context);
  if (!window) return std::nullopt;  // the pipeline reports the error
  const std::optional<std::size_t> k = window->ordered_rows();
  if (!k || *k == 0) return std::nullopt;
  return k;
}

TopKSink::TopKSink(const PipelineInput& input, std::size_t k)
    : input_(input), map_(input.input_columns), k_(k), capacity_(std::max(kMinBuffer, k > SIZE_MAX / 4 ? k : 4 * k)),
      scope_(make_eval_scope(input.context, &map_)) {
  const auto& order_by = input.select->order_by;
  direct_.reserve(order_by.size());
  for (const frontend::OrderByItem& item : order_by) direct_.push_back(eval::direct_column(item.expr, map_));
  directions_ = sort_directions(order_by);
  collations_ = order_by_collations(order_by, map_);
}

bool TopKSink::row_keys(std::span<const Value> row, Row& keys) {
  const auto& order_by = input_.select->order_by;
  keys.resize(order_by.size());
  for (std::size_t i = 0; i < order_by.size(); ++i) {
    if (direct_[i] && *direct_[i] < row.size()) {
      keys[i] = row[*direct_[i]];
      continue;
    }
    scope_.row = row;
    auto v = eval::eval_expr_in_context(order_by[i].expr, eval::EvalEnv{scope_, input_.context.resolver});
    if (!v) return false;
    keys[i] = std::move(*v);
  }
  return true;
}

void TopKSink::set_bound() {
  bound_.reset();
  if (rows_.size() != k_) return;
  Row keys;
  if (row_keys(rows_.back(), keys)) bound_ = std::move(keys);
}

bool TopKSink::past_bound(std::span<const Value> row) {
  if (!bound_ || !row_keys(row, keys_)) return false;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (!totally_ordered(keys_[i], (*bound_)[i])) return false;
  }
  return compare_order_by(keys_, *bound_, directions_, collations_) >= 0;
}

Result<bool, SqlError> TopKSink::row(Row& row) {
  if (past_bound(row)) return true;
  rows_.push_back(std::move(row));
  if (rows_.size() >= capacity_) {
    ORV_CHECK(sort_rows(rows_, input_.select->order_by, map_, k_, input_.context));
    set_bound();
  }
  return true;
}

}  // namespace orvanta::sql::select
