/*
 * Evaluates LIMIT and OFFSET without a row and trims a finished row list in place, OFFSET first so
 * that LIMIT counts only the rows left.
 */
#include "sql/plan/sort_limit.h"

#include "sql/eval/eval_context.h"
#include "sql/eval/evaluator.h"
#include "sql/frontend/query.h"

namespace orvanta::sql::plan {

Result<std::int64_t, SqlError> eval_integer_expr(const Expr& expr) {
  eval::EvalScope scope;
  const eval::EvalEnv env{scope};
  const Value v = ORV_TRY(eval::eval_expr_in_context(expr, env));
  if (v.is(TypeTag::Integer)) return v.as_integer();
  return std::unexpected(SqlError::TypeMismatch{"INTEGER", type_tag_name(v.tag())});
}

Result<void, SqlError> eval_limit_offset(std::vector<Row>& rows, const frontend::SelectStmt& select) {
  if (select.offset) {
    const std::int64_t n = std::max<std::int64_t>(0, ORV_TRY(eval_integer_expr(*select.offset)));
    // The clamp at 0 keeps the unsigned cast exact. Of 5 rows, OFFSET 2 erases two; OFFSET 5 or
    // more empties the list, so the iterator never passes the end.
    if (static_cast<std::uint64_t>(n) < rows.size()) {
      rows.erase(rows.begin(), rows.begin() + n);
    } else {
      rows.clear();
    }
  }
  if (select.limit) {
    const std::int64_t n = std::max<std::int64_t>(0, ORV_TRY(eval_integer_expr(*select.limit)));
    if (static_cast<std::uint64_t>(n) < rows.size()) rows.resize(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace orvanta::sql::plan
