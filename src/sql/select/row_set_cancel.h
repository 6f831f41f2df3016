// Cancellation polls shared by the set operations, DISTINCT and the grouped
// path: a tripped flag is "storage error: the operation was cancelled".
//
// Layer: sql/select.
#pragma once

#include <cstddef>

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::select {

inline Result<void, SqlError> check_cancel(const CancelFlag* cancel) {
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  return {};
}

// The same, only before items 0, 256, 512, ... of a loop.
inline Result<void, SqlError> poll_cancel(const CancelFlag* cancel, std::size_t i) {
  if ((i & 0xFF) == 0) return check_cancel(cancel);
  return {};
}

}  // namespace orvanta::sql::select
