// ORDER BY over materialised rows, OFFSET and LIMIT.
#include "sql/select/row_set_order.h"

#include "common/stable_sort.h"
#include "sql/column_map.h"
#include "sql/eval/collation.h"
#include "sql/eval/eval_context.h"
#include "sql/frontend/expr.h"
#include "sql/table_schema.h"
#include "sql/value_compare.h"

namespace orvanta::sql::select {
namespace {

sql::OrderByItem sort_item(const frontend::OrderByItem& item) {
  sql::OrderByItem out;
  out.descending = item.descending;
  // `nulls_first` has three states: unset picks the default for the direction, while a set value
  // wins even under DESC.
  if (item.nulls_first) {
    out.nulls = *item.nulls_first ? NullsOrder::First : NullsOrder::Last;
  } else {
    out.nulls = item.descending ? NullsOrder::Last : NullsOrder::First;
  }
  return out;
}

// Bytes outside A-Z, UTF-8 sequences included, pass through unchanged and no locale is consulted.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// `ordinal` counts from 0 and the message from 1, so ordinal 4 is reported as position 5.
SqlError position_out_of_range(std::size_t ordinal) {
  return invalid_value("ORDER BY position " + std::to_string(ordinal + 1) + " out of range");
}

}  // namespace

// Needs a key vector for every row, at the same index. Rows are moved only once the sort has
// finished, so a cancellation during it leaves them as they were; the last check may instead
// return the error with the rows already reordered.
Result<void, SqlError> sort_rows_by_keys(std::vector<Row>& rows, std::vector<Row> keys,
                                         std::span<const frontend::OrderByItem> items,
                                         std::span<const Collation> collations,
                                         const CancelFlag* cancel) {
  ORV_CHECK(check_cancel(cancel));
  std::vector<sql::OrderByItem> order;
  std::vector<std::optional<Collation>> colls;
  for (std::size_t i = 0; i < items.size(); ++i) {
    order.push_back(sort_item(items[i]));
    colls.push_back(i < collations.size() ? collations[i] : Collation::Binary);
  }
  // Row indexes are sorted in place of rows. Keys 3, 1, 2 give the permutation 1, 2, 0, so the
  // output takes row 1, then row 2, then row 0.
  std::vector<std::size_t> perm(rows.size());
  for (std::size_t i = 0; i < perm.size(); ++i) perm[i] = i;
  // Keys are looked up by original row index, so `keys` must keep its order while the sort runs.
  const auto less = [&](std::size_t a, std::size_t b) {
    return compare_order_by(keys[a], keys[b], order, colls) < 0;
  };
  const auto poll = [&] { return is_cancelled(cancel); };
  if (!stable_sort_cancellable(perm, less, poll)) return std::unexpected(cancelled_error());
  std::vector<Row> sorted;
  sorted.reserve(rows.size());
  for (std::size_t i : perm) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
  return check_cancel(cancel);
}

// Resolves each item once, then builds every key before anything is sorted, so a name or
// evaluation error leaves the rows untouched.
Result<void, SqlError> order_output_rows(std::vector<Row>& rows, std::span<const TableColumn> outputs,
                                         std::span<const frontend::OrderByItem> items,
                                         const CancelFlag* cancel) {
  const ColumnMap map(outputs);
  // Per item: a column position to copy, or none to evaluate the expression.
  std::vector<std::optional<std::size_t>> columns;
  std::vector<Collation> collations;
  for (const frontend::OrderByItem& item : items) {
    std::optional<std::size_t> position;
    if (item.output_ordinal) {
      // Tested before the position indexes `outputs` below, and even when there are no rows.
      if (*item.output_ordinal >= outputs.size()) return std::unexpected(position_out_of_range(*item.output_ordinal));
      position = *item.output_ordinal;
    } else if (item.output_name) {
      position = ORV_TRY(map.resolve(lower_ascii(*item.output_name)));
    }
    columns.push_back(position);
    if (position) {
      collations.push_back(outputs[*position].collation);
    } else {
      collations.push_back(eval::expr_collation(item.expr, map).value_or(Collation::Binary));
    }
  }
  std::vector<Row> keys;
  keys.reserve(rows.size());
  eval::EvalScope scope;
  scope.columns = &map;
  scope.interrupt = cancel;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ORV_CHECK(poll_cancel(cancel, r));
    Row key;
    key.reserve(items.size());
    scope.row = rows[r];
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (columns[i]) {
        // The value is copied because the row is still needed for output. A row too short for the
        // column gets a default Value as its key instead of a read past its end.
        key.push_back(*columns[i] < rows[r].size() ? rows[r][*columns[i]] : Value());
      } else {
        key.push_back(ORV_TRY(eval::eval_expr_in_context(items[i].expr, eval::EvalEnv{scope})));
      }
    }
    keys.push_back(std::move(key));
  }
  return sort_rows_by_keys(rows, std::move(keys), items, collations, cancel);
}

Result<std::int64_t, SqlError> row_count_value(const Expr& expr, const CancelFlag* cancel) {
  eval::EvalScope scope;
  scope.interrupt = cancel;
  const Value v = ORV_TRY(eval::eval_expr_in_context(expr, eval::EvalEnv{scope}));
  if (!v.is(TypeTag::Integer)) {
    return std::unexpected(SqlError(SqlError::TypeMismatch{"INTEGER", v.data_type().to_string()}));
  }
  return v.as_integer();
}

Result<void, SqlError> apply_offset_limit(std::vector<Row>& rows, const std::optional<Expr>& offset,
                                          const std::optional<Expr>& limit, const CancelFlag* cancel) {
  // OFFSET must come off before LIMIT counts: ten rows with OFFSET 3 and LIMIT 4 leave rows 3 to
  // 6, counted from 0.
  if (offset) {
    const std::int64_t n = std::max<std::int64_t>(ORV_TRY(row_count_value(*offset, cancel)), 0);
    // Comparing with the size first keeps the iterator arithmetic in range for a huge offset; one
    // equal to the size clears the list.
    if (static_cast<std::uint64_t>(n) < rows.size()) {
      rows.erase(rows.begin(), rows.begin() + n);
    } else {
      rows.clear();
    }
  }
  if (limit) {
    const std::int64_t n = std::max<std::int64_t>(ORV_TRY(row_count_value(*limit, cancel)), 0);
    // The guard makes resize shrink only. Without it, a limit above the row count would pad the
    // result with empty rows.
    if (static_cast<std::uint64_t>(n) < rows.size()) rows.resize(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace orvanta::sql::select
