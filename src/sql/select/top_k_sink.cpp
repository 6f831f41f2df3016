#include "sql/select/top_k_sink.h"

#include <algorithm>

#include "sql/frontend/query.h"
#include "sql/plan/single_table_select.h"
#include "sql/select/group_fold.h"
#include "sql/select/order_by_sort.h"
#include "sql/select/row_window.h"

namespace orvanta::sql::select {
namespace {

// Rows buffered between cuts at least; a cut costs about one comparison per
// buffered row, so a larger buffer spends memory to save little time.
constexpr std::size_t kMinBuffer = 4096;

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
    : input_(input), map_(input.input_columns), k_(k), capacity_(std::max(kMinBuffer, k > SIZE_MAX / 4 ? k : 4 * k)) {}

Result<bool, SqlError> TopKSink::row(Row& row) {
  rows_.push_back(std::move(row));
  if (rows_.size() >= capacity_) {
    ORV_CHECK(sort_rows(rows_, input_.select->order_by, map_, k_, input_.context));
  }
  return true;
}

}  // namespace orvanta::sql::select
