/*
 * Keeps one lent-token pointer per thread; each LentWaitToken swaps its own in and later restores
 * the previous, so lendings must end in reverse order.
 */
#include "common/wait_cancel.h"

#include <utility>

namespace orvanta {

namespace {

const CancelToken*& lent_slot() noexcept {
  thread_local const CancelToken* lent = nullptr;
  return lent;
}

}  // namespace

const CancelToken* lent_wait_token() noexcept { return lent_slot(); }

LentWaitToken::LentWaitToken(CancelTokenRef token) noexcept
    : token_(std::move(token)), previous_(std::exchange(lent_slot(), token_.get())) {}

LentWaitToken::~LentWaitToken() { lent_slot() = previous_; }

}  // namespace orvanta
