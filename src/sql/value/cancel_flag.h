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
  return flag != nullptr && flag->load(std::memory_order_relaxed);
}

// The flag of a transaction's cancel token, or null without one. It lives as
// long as the token: whoever polls it holds the token (the transaction does
// for the length of a statement).
inline const CancelFlag* token_flag(const CancelTokenRef& token) noexcept {
  return token != nullptr ? &token->flag : nullptr;
}

}  // namespace orvanta::sql
