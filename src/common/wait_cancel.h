// The token a caller lends to the blocking waits of its thread: an HTTP
// request, a child program, a read of standard input. Such a wait looks at it
// at least every kWaitSliceMs and ends soon after it trips, so that a caller
// can stop a call that is only waiting for a peer.
//
// Layer: common. The lent token is per thread; work handed to a pool thread
// does not see it.
#pragma once

#include "common/cancel_token.h"

namespace orvanta {

// The longest a lent-to wait sleeps between two looks at the token, in
// milliseconds.
inline constexpr int kWaitSliceMs = 50;

// The innermost token lent on the calling thread, or null.
const CancelToken* lent_wait_token() noexcept;

// True when a token is lent to the calling thread and tripped.
inline bool wait_cancelled() noexcept {
  const CancelToken* token = lent_wait_token();
  return token != nullptr && token->tripped();
}

// Lends `token` to the calling thread's waits for its lifetime; the token
// lent before comes back at its end. Lendings nest.
class LentWaitToken {
 public:
  explicit LentWaitToken(CancelTokenRef token) noexcept;
  ~LentWaitToken();
  LentWaitToken(const LentWaitToken&) = delete;
  LentWaitToken& operator=(const LentWaitToken&) = delete;

 private:
  CancelTokenRef token_;
  const CancelToken* previous_;
};

}  // namespace orvanta
