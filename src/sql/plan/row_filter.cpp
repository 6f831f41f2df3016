/*
 * Tests stored entries against an optional filter and decodes the wanted columns of those that
 * pass. prepare builds the decode plans and picks the cheapest form the filter allows: a single
 * comparison, a column test tree, an expression with bound positions, or the filter as written.
 * apply_into then decodes only what that form needs, judges it, and decodes the remaining output
 * columns for passing rows alone. The table, filter and cancel flag are held by pointer, so they
 * must outlive the RowFilter.
 */
#include "sql/plan/row_filter.h"

#include <algorithm>
#include <atomic>
#include <numeric>

#include "common/storage_error.h"
#include "sql/rows/decode_plan.h"
#include "sql/eval/eval_context.h"
#include "sql/eval/eval_expr_services.h"
#include "sql/rows/column_map.h"
#include "sql/eval/collation.h"
#include "sql/eval/column_binding.h"
#include "sql/eval/evaluator.h"
#include "sql/eval/operators.h"
#include "sql/frontend/expr.h"
#include "sql/rows/key_encoding.h"
#include "sql/rows/row_encoding.h"
#include "sql/plan/column_test_tree.h"

namespace orvanta::sql::plan {

namespace {

const ExprServices& services() { return eval::EvalExprServices::instance(); }

// Read while a filter is prepared, so a change leaves existing filters as they are. It governs the
// test tree and the bound expression, not the single comparison.
std::atomic<bool> g_bound_row_filters{true};

}  // namespace

// NULL rejects the row, as an unknown verdict must in a WHERE clause. Integer 0 is false and -1 is
// true; a value of any type not listed is true whatever it holds.
bool value_is_true(const Value& v) {
  switch (v.tag()) {
    case TypeTag::Null: return false;
    case TypeTag::Boolean: return v.as_boolean();
    case TypeTag::Integer: return v.as_integer() != 0;
    default: return true;
  }
}

// `column op literal` or `literal op column`: the column an unqualified name
// that the table's name map resolves, stored as a key item or as a cell
// without DEFAULT or generation (so that its decoded value is the cell's).
struct RowFilter::Comparison {
  // Both operands point into the filter expression and keep their written order, because the
  // collation is chosen from them.
  const frontend::Expr* left = nullptr;
  const frontend::Expr* right = nullptr;
  frontend::BinaryOperator op = frontend::BinaryOperator::Eq;
  Value literal;
  bool column_on_left = true;
  std::optional<std::size_t> key_index;  // else `slot`
  std::uint16_t slot = 0;
  std::size_t key_columns = 0;

  // Returns null for every filter that does not fit this form, and prepare then tries the next
  // one.
  static std::unique_ptr<Comparison> compile(const TableSchema& table, const Expr& filter) {
    const auto* b = filter.as<Expr::BinaryOp>();
    if (b == nullptr || !frontend::is_comparison(b->op)) return nullptr;
    const Expr* column = b->left.get();
    const Expr* literal = b->right.get();
    bool on_left = true;
    // `5 < a` is swapped here so that `column` names a; on_left remembers the written order. With
    // two columns or two literals, one of the casts below gives null and the form is refused.
    if (!column->is<Expr::Column>()) {
      std::swap(column, literal);
      on_left = false;
    }
    const auto* c = column->as<Expr::Column>();
    const auto* l = literal->as<Expr::Literal>();
    if (c == nullptr || l == nullptr) return nullptr;
    auto position = table.column_map().resolve(c->name);
    if (!position) return nullptr;
    const TableColumn& def = table.columns[*position];
    auto out = std::make_unique<Comparison>();
    out->left = b->left.get();
    out->right = b->right.get();
    out->op = b->op;
    out->literal = l->value;
    out->column_on_left = on_left;
    out->key_columns = table.primary_key.size();
    // Key membership is tested before the slot, so a key column is read from the key and skips the
    // DEFAULT and generation checks.
    if (auto k = table.key_index_of(*position)) {
      out->key_index = *k;
      return out;
    }
    const auto slot = table.slot_of(*position);
    if (!slot || def.default_expr != nullptr || def.generated_kind.has_value()) return nullptr;
    out->slot = *slot;
    return out;
  }
};

// These are defaulted here, where Comparison is a complete type, because destroying the pointer to
// it needs the full definition.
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
  // No list means every column, whereas an empty list means none. A given list is sorted and
  // stripped of duplicates, so {3, 1, 3} becomes {1, 3}; apply_into's binary search relies on
  // ascending positions.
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
    // Leaves out what the filter already decoded: with output {0, 2, 5} and a filter on 2, the
    // rest is {0, 5}.
    f.rest_ = std::make_unique<DecodePlan>(f.output_->without_columns(f.filter_plan_->requested_positions));
    f.comparison_ = Comparison::compile(table, *filter);
    if (!f.comparison_ && bound_row_filters_enabled()) {
      f.tests_ = ColumnTestTree::compile(table, *filter);
    }
    if (!f.comparison_ && !f.tests_ && bound_row_filters_enabled()) {
      // When binding gives nothing, bound_ stays null and apply_into evaluates the filter as
      // written.
      if (std::optional<Expr> bound = eval::bind_column_positions(*filter, table.column_map()))
        f.bound_ = std::make_unique<Expr>(std::move(*bound));
    }
  }
  return f;
}

// Decodes only the compared column, so a rejected row costs one value; a key of several columns is
// the exception and is decoded whole before the item is picked.
Result<Value, SqlError> RowFilter::compared_value(EntryView key, EntryView value) const {
  const Comparison& c = *comparison_;
  if (c.key_index) {
    if (c.key_columns == 1) return std::move(ORV_TRY(decode_key_value(key)).value);
    std::vector<Value> items = ORV_TRY(decode_key(key, c.key_columns));
    return std::move(items[*c.key_index]);
  }
  if (value.size() < 2) return std::unexpected(SqlError::InvalidValue{"row data too short"});
  Value out;
  const std::uint16_t slot = c.slot;
  // The cell in `slot` lands in element 0 of a one-value output, whatever its position in the
  // table.
  const std::size_t target = 0;
  ORV_CHECK(decode_row_value(value, std::span<const std::uint16_t>(&slot, 1),
                             std::span<const std::size_t>(&target, 1), std::span<Value>(&out, 1)));
  return out;
}

Result<Row, SqlError> RowFilter::decode(EntryView key, EntryView value) const {
  Row row(output_->column_count);
  ORV_CHECK(decode_row_with_virtuals(*output_, key, value, row, ColumnEvalContext{services(), interrupt_}));
  return row;
}

// An empty optional means the filter rejected the entry; a decoding or evaluation failure comes
// back as an error instead.
Result<std::optional<Row>, SqlError> RowFilter::apply(EntryView key, EntryView value) const {
  Row row;
  if (!ORV_TRY(apply_into(key, value, row))) return std::optional<Row>();
  return std::optional<Row>(std::move(row));
}

bool RowFilter::decodes_anywhere() const noexcept {
  // A DEFAULT fills the cell of a row stored before its column existed; a
  // literal one gives the same value wherever it is read.
  const auto literal = [](const DefaultFill& fill) { return fill.expr != nullptr && fill.expr->is<Expr::Literal>(); };
  const auto stored_only = [&](const std::unique_ptr<DecodePlan>& plan) {
    // A null plan passes, since without a filter neither filter_plan_ nor rest_ is built.
    return plan == nullptr || (plan->virtual_columns.empty() &&
                               std::all_of(plan->requested_defaults.begin(), plan->requested_defaults.end(), literal) &&
                               std::all_of(plan->other_defaults.begin(), plan->other_defaults.end(), literal));
  };
  // A filter left to the general evaluator, bound or not, makes the answer false.
  return (filter_ == nullptr || comparison_ != nullptr || tests_ != nullptr) && stored_only(output_) &&
         stored_only(filter_plan_) && stored_only(rest_);
}

// The caller may pass the same row again to save allocations. After false or an error its contents
// are no result, since filter columns may already be filled in.
Result<bool, SqlError> RowFilter::apply_into(EntryView key, EntryView value, Row& row) const {
  const ColumnEvalContext ctx{services(), interrupt_};
  // Every position a plan may write starts NULL, so that nothing of the
  // previous entry survives (a row stored before a column existed leaves
  // that column's cell untouched).
  if (row.size() != output_->column_count) {
    row.assign(output_->column_count, Value());
  } else {
    // A row of the right size is cleared only at the positions the plans request; its other cells
    // keep what the caller left there.
    for (std::size_t p : output_->requested_positions) row[p] = Value();
    if (filter_plan_) {
      for (std::size_t p : filter_plan_->requested_positions) row[p] = Value();
    }
  }
  if (filter_ == nullptr) {
    ORV_CHECK(decode_row_with_virtuals(*output_, key, value, row, ctx));
    return true;
  }
  if (comparison_) {
    // The evaluator's comparison arm, on the one decoded value.
    const Comparison& c = *comparison_;
    const Value v = ORV_TRY(compared_value(key, value));
    // Puts the operands back in written order: for `5 < a` with a = 7, l is 5 and r is 7.
    const Value& l = c.column_on_left ? v : c.literal;
    const Value& r = c.column_on_left ? c.literal : v;
    const auto collation =
        eval::text_comparison_collation(l, r, *c.left, *c.right, table_->column_map());
    const Value verdict = ORV_TRY(eval::eval_comparison_collated(l, c.op, r, collation, interrupt_));
    if (!value_is_true(verdict)) return false;
    // Uses the full output plan rather than rest_, because compared_value wrote nothing into the
    // row.
    ORV_CHECK(decode_row_with_virtuals(*output_, key, value, row, ctx));
    return true;
  }
  // Only the filter's columns are filled at this point, and both evaluation paths below read them
  // from `row`.
  ORV_CHECK(decode_row_with_virtuals(*filter_plan_, key, value, row, ctx));
  Value verdict;
  if (tests_) {
    verdict = ORV_TRY(tests_->eval(row, interrupt_));
  } else {
    eval::EvalScope scope;
    scope.columns = &table_->column_map();
    scope.row = row;
    scope.interrupt = interrupt_;
    const eval::EvalEnv env{scope};
    verdict = ORV_TRY(eval::eval_expr_in_context(bound_ ? *bound_ : *filter_, env));
  }
  if (!value_is_true(verdict)) return false;
  // Columns the filter read but the output does not need go back to NULL, so
  // the row is the same whatever the filter looked at.
  for (std::size_t p : filter_plan_->requested_positions) {
    // With a filter on column 2 and output {0, 5}, row[2] is cleared here; a column in both sets
    // keeps its value, as rest_ does not decode it again.
    if (!std::binary_search(output_->requested_positions.begin(),
                            output_->requested_positions.end(), p)) {
      row[p] = Value();
    }
  }
  ORV_CHECK(decode_row_with_virtuals(*rest_, key, value, row, ctx));
  return true;
}

void set_bound_row_filters_enabled(bool on) noexcept {
  // Relaxed order is enough because the flag publishes no other data.
  g_bound_row_filters.store(on, std::memory_order_relaxed);
}
bool bound_row_filters_enabled() noexcept {
  return g_bound_row_filters.load(std::memory_order_relaxed);
}

}  // namespace orvanta::sql::plan
