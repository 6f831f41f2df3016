// LIMIT and OFFSET counts and their application.
#include "sql/select/window/row_window.h"

#include <limits>

#include "sql/eval/eval_context.h"
#include "sql/frontend/query.h"
#include "sql/select/select_context.h"

namespace orvanta::sql::select {

namespace {

// A missing clause stays absent instead of becoming 0, since LIMIT 0 keeps no rows while no LIMIT
// keeps them all.
Result<std::optional<std::uint64_t>, SqlError> eval_count(const std::optional<Expr>& expr,
                                                          const SelectContext& context) {
  if (!expr) return std::optional<std::uint64_t>();
  const std::int64_t v = ORV_TRY(eval_constant_integer(*expr, context));
  // The sign is tested before the cast, which would turn -1 into 2^64-1.
  return std::optional<std::uint64_t>(v < 0 ? 0 : static_cast<std::uint64_t>(v));
}

}  // namespace

Result<std::int64_t, SqlError> eval_constant_integer(const Expr& expr, const SelectContext& context) {
  const eval::EvalScope scope = make_eval_scope(context, nullptr);
  const Value v = ORV_TRY(eval::eval_expr_in_context(expr, eval::EvalEnv{scope, nullptr}));
  if (!v.is(TypeTag::Integer)) {
    return std::unexpected(SqlError(SqlError::TypeMismatch{"INTEGER", v.data_type().to_string()}));
  }
  return v.as_integer();
}

std::optional<std::size_t> RowWindow::ordered_rows() const noexcept {
  if (!limit) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::size_t>::max();
  const std::uint64_t skip = offset.value_or(0);
  // Comparing against the difference avoids overflowing the sum. LIMIT 10 OFFSET 5 passes this
  // test and gives 15.
  if (*limit > kMax - skip) return static_cast<std::size_t>(kMax);
  return static_cast<std::size_t>(*limit + skip);
}

void RowWindow::apply(std::vector<Row>& rows) const {
  if (offset) {
    // This case also keeps the iterator arithmetic below in range: OFFSET 7 on 5 rows empties the
    // list.
    if (*offset >= rows.size()) {
      rows.clear();
    } else if (*offset > 0) {
      rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(*offset));
    }
  }
  // The size is the one left after OFFSET. With 10 rows, OFFSET 8 LIMIT 5 leaves 2, and the test
  // skips resize, which would otherwise pad the list with default rows.
  if (limit && *limit < rows.size()) rows.resize(static_cast<std::size_t>(*limit));
}

Result<RowWindow, SqlError> eval_row_window(const frontend::SelectStmt& select,
                                            const SelectContext& context) {
  RowWindow w;
  w.offset = ORV_TRY(eval_count(select.offset, context));
  w.limit = ORV_TRY(eval_count(select.limit, context));
  return w;
}

}  // namespace orvanta::sql::select
