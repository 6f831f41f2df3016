// The cancellation flag that long value operations poll.
//
// Layer: sql. A cancel token is a shared atomic flag that another thread may
// trip; value code sees only the flag (null when the caller has no token).
#pragma once

#include <atomic>

namespace orvanta::sql {

using CancelFlag = std::atomic<bool>;

inline bool is_cancelled(const CancelFlag* flag) noexcept {
  return flag != nullptr && flag->load(std::memory_order_relaxed);
}

}  // namespace orvanta::sql
