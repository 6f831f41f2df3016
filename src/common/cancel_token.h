// CancelToken: a shared stop flag that another thread trips to end the work of
// a transaction. Storage code only reads it; once set it stays set.
#pragma once

#include <atomic>
#include <memory>

#include "common/memory_guard.h"

namespace orvanta {

// Set while a signal waits for its Python handlers, which only the main
// thread runs. A poll that finds a token untripped then asks
// answer_waiting_signal(): on the main thread inside a watched call it runs
// the handlers, and a token is tripped only when one of them raised. A
// returning handler stops nothing.
inline std::atomic<bool> g_signal_waiting{false};

// Out of line; true when a handler raised (the call's tokens are tripped
// then). False at once on any other thread and where no answerer is set.
bool answer_waiting_signal() noexcept;
// The layer that can run handlers sets the answerer once.
void set_signal_answerer(bool (*answerer)() noexcept) noexcept;

struct CancelToken {
  // False until tripped; never reset. A plain atomic bool, so that the SQL
  // layer's value and row loops poll this very flag (sql::CancelFlag).
  std::atomic<bool> flag{false};

  void trip() noexcept { flag.store(true, std::memory_order_release); }
  bool tripped() const noexcept {
    if (flag.load(std::memory_order_acquire)) return true;
    return g_signal_waiting.load(std::memory_order_relaxed) && answer_waiting_signal() &&
           flag.load(std::memory_order_acquire);
  }
};

using CancelTokenRef = std::shared_ptr<CancelToken>;

// True when a token is attached and tripped, or when the statement the
// thread runs is ended for memory (common/memory_guard.h).
inline bool cancel_requested(const CancelTokenRef& token) noexcept {
  return token != nullptr && (token->tripped() || memory_guard_stops());
}

}  // namespace orvanta
