// The cancellation flag that long value operations poll.
//
// Layer: sql. A cancel token is a shared atomic flag that another thread may
// trip; value code sees only the flag (null when the caller has no token).
#pragma once

#include <atomic>

#include "common/cancel_token.h"

namespace orvanta::sql {

using CancelFlag = std::atomic<bool>;

inline bool is_cancelled(const CancelFlag* flag) noexcept {
  if (flag == nullptr) return false;
  if (flag->load(std::memory_order_relaxed)) return true;
  // A signal waits for its handlers: see CancelToken::tripped. A statement
  // ended for memory stops as a cancelled one does; its gate reports why.
  return (g_signal_waiting.load(std::memory_order_relaxed) && answer_waiting_signal() &&
          flag->load(std::memory_order_relaxed)) ||
         memory_guard_stops();
}

// The flag of a transaction's cancel token, or null without one. It lives as
// long as the token: whoever polls it holds the token (the transaction does
// for the length of a statement).
inline const CancelFlag* token_flag(const CancelTokenRef& token) noexcept {
  return token != nullptr ? &token->flag : nullptr;
}

}  // namespace orvanta::sql
