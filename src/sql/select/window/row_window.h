// LIMIT and OFFSET: evaluated once, without a row, to INTEGER counts, and
// applied to a finished row list (OFFSET first, then LIMIT).
//
// Layer: sql/select. A count that is not an INTEGER, NULL included, is
// "type mismatch: expected INTEGER, got {type}"; a negative count acts as 0.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql {
struct Expr;
}  // namespace orvanta::sql

namespace orvanta::sql::frontend {
struct SelectStmt;
}  // namespace orvanta::sql::frontend

namespace orvanta::sql::select {

struct SelectContext;

// The INTEGER value of a row-independent expression.
Result<std::int64_t, SqlError> eval_constant_integer(const Expr& expr, const SelectContext& context);

struct RowWindow {
  std::optional<std::uint64_t> offset;  // rows to skip; absent without OFFSET
  std::optional<std::uint64_t> limit;   // rows to keep; absent without LIMIT

  // Rows an ORDER BY must deliver in order: LIMIT plus OFFSET (saturating),
  // or none without LIMIT.
  std::optional<std::size_t> ordered_rows() const noexcept;
  // Drops the first `offset` rows, then keeps at most `limit`.
  void apply(std::vector<Row>& rows) const;
};

// Both counts of a SELECT, negatives counted as 0; the OFFSET is evaluated
// first, and an error of either is returned.
Result<RowWindow, SqlError> eval_row_window(const frontend::SelectStmt& select,
                                            const SelectContext& context);

}  // namespace orvanta::sql::select
