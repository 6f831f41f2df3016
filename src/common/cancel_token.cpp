/*
 * Keeps one process-wide function pointer that token polls call through; while it is null, the
 * answer is false.
 */
#include "common/cancel_token.h"

namespace orvanta {

namespace {

std::atomic<bool (*)() noexcept> g_answerer{nullptr};

}  // namespace

bool answer_waiting_signal() noexcept {
  bool (*answerer)() noexcept = g_answerer.load(std::memory_order_acquire);
  return answerer != nullptr && answerer();
}

void set_signal_answerer(bool (*answerer)() noexcept) noexcept {
  // Pairs with the acquire load above, so whatever was written before this call is visible to the
  // thread that calls the function.
  g_answerer.store(answerer, std::memory_order_release);
}

}  // namespace orvanta
