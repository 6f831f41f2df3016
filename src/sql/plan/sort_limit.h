// The interruptible stable sort, constant LIMIT / OFFSET evaluation and their
// application to a finished row list.
//
// Layer: sql/plan.
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.h"
#include "common/stable_sort.h"
#include "common/storage_error.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql {
struct Expr;
}
namespace orvanta::sql::frontend {
struct SelectStmt;
}

namespace orvanta::sql::plan {

// Sorts `items` stably by `less` (which need not be a strict weak order). The
// statement's cancel flag is read before the sort and then after every
// bounded amount of work (256 comparisons); once it is set the sort stops and
// the result is Interrupted ("the operation was cancelled"), `items` then
// holding some permutation of its input.
template <class T, class Less>
Result<void, SqlError> sort_interruptible(std::vector<T>& items, Less less,
                                          const CancelFlag* interrupt) {
  if (is_cancelled(interrupt)) return std::unexpected(SqlError(StorageError::Interrupted{}));
  const bool done = stable_sort_cancellable(items, std::move(less),
                                            [interrupt] { return is_cancelled(interrupt); });
  if (!done || is_cancelled(interrupt)) {
    return std::unexpected(SqlError(StorageError::Interrupted{}));
  }
  return {};
}

// A constant expression evaluated without a row: an INTEGER result, else
// TypeMismatch (expected "INTEGER", got the result's type, "NULL" for NULL);
// evaluation errors unchanged.
Result<std::int64_t, SqlError> eval_integer_expr(const Expr& expr);

// Drops the first OFFSET rows, then keeps the first LIMIT rows; negative
// counts act as 0.
Result<void, SqlError> eval_limit_offset(std::vector<Row>& rows, const frontend::SelectStmt& select);

}  // namespace orvanta::sql::plan
