#include "sql/plan/row_filter.h"

#include <algorithm>
#include <numeric>

#include "common/storage_error.h"
#include "sql/decode_plan.h"
#include "sql/eval/eval_context.h"
#include "sql/eval/eval_expr_services.h"
#include "sql/eval/evaluator.h"
#include "sql/frontend/expr.h"

namespace orvanta::sql::plan {

namespace {

const ExprServices& services() { return eval::EvalExprServices::instance(); }

}  // namespace

bool value_is_true(const Value& v) {
  switch (v.tag()) {
    case TypeTag::Null: return false;
    case TypeTag::Boolean: return v.as_boolean();
    case TypeTag::Integer: return v.as_integer() != 0;
    default: return true;
  }
}

RowFilter::RowFilter(RowFilter&&) noexcept = default;
RowFilter& RowFilter::operator=(RowFilter&&) noexcept = default;
RowFilter::~RowFilter() = default;

Result<RowFilter, SqlError> RowFilter::prepare(const TableSchema& table, const Expr* filter,
                                               std::optional<std::span<const std::size_t>> columns,
                                               const CancelFlag* interrupt) {
  if (is_cancelled(interrupt)) return std::unexpected(SqlError(StorageError::Interrupted{}));
  RowFilter f;
  f.table_ = &table;
  f.filter_ = filter;
  f.interrupt_ = interrupt;
  std::vector<std::size_t> needed;
  if (columns) {
    needed.assign(columns->begin(), columns->end());
    std::sort(needed.begin(), needed.end());
    needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
  } else {
    needed.resize(table.columns.size());
    std::iota(needed.begin(), needed.end(), std::size_t{0});
  }
  f.output_ = std::make_unique<DecodePlan>(plan_column_decode(table, needed, services()));
  if (filter != nullptr) {
    const std::vector<std::size_t> refs = collect_sorted_positions(*filter, table.columns, services());
    f.filter_plan_ = std::make_unique<DecodePlan>(plan_column_decode(table, refs, services()));
    f.rest_ = std::make_unique<DecodePlan>(f.output_->without_columns(f.filter_plan_->requested_positions));
  }
  return f;
}

Result<Row, SqlError> RowFilter::decode(EntryView key, EntryView value) const {
  Row row(output_->column_count);
  ORV_CHECK(decode_row_with_virtuals(*output_, key, value, row, ColumnEvalContext{services(), interrupt_}));
  return row;
}

Result<std::optional<Row>, SqlError> RowFilter::apply(EntryView key, EntryView value) const {
  if (filter_ == nullptr) return std::optional<Row>(ORV_TRY(decode(key, value)));
  const ColumnEvalContext ctx{services(), interrupt_};
  Row row(filter_plan_->column_count);
  ORV_CHECK(decode_row_with_virtuals(*filter_plan_, key, value, row, ctx));
  eval::EvalScope scope;
  scope.columns = &table_->column_map();
  scope.row = row;
  scope.interrupt = interrupt_;
  const eval::EvalEnv env{scope};
  const Value verdict = ORV_TRY(eval::eval_expr_in_context(*filter_, env));
  if (!value_is_true(verdict)) return std::optional<Row>();
  // Columns the filter read but the output does not need go back to NULL, so
  // the row is the same whatever the filter looked at.
  for (std::size_t p : filter_plan_->requested_positions) {
    if (!std::binary_search(output_->requested_positions.begin(),
                            output_->requested_positions.end(), p)) {
      row[p] = Value();
    }
  }
  ORV_CHECK(decode_row_with_virtuals(*rest_, key, value, row, ctx));
  return std::optional<Row>(std::move(row));
}

}  // namespace orvanta::sql::plan
