// Signals during a call on the main thread. Python runs a signal handler only
// on the main thread, between two steps of Python code; a call that spends
// minutes in engine code with the GIL released would otherwise let Ctrl-C or
// a SIGTERM handler wait for its end. While a SignalWatch lives on the main
// thread, a signal with a Python handler whose default action ends the
// process trips the call's token: the engine's work stops at its next poll
// (a statement, a region's re-embedding, a backup), the call's waits within
// kWaitSliceMs (an HTTP request, a child program, standard input), an agent
// run at its next step or model call. Once the GIL is back, the handlers run;
// an exception they raise replaces the call's result or error, unchanged,
// for the entry guard to raise. On other threads a SignalWatch does nothing.
//
// Signals are learnt through Python's wakeup descriptor: the watch installs
// its own for the outermost call and puts the one it found back after it; a
// reader thread of the module's own trips the tokens and passes each signal
// byte on to the descriptor it found, so an event loop still hears of them.
// Signals ignored or stopping by default (SIGCHLD, SIGWINCH, SIGTSTP, ...)
// stop nothing.
//
// Layer: python. The call's token also follows the token the engine obeys
// (Database.set_cancel's), so that tripping that one stops the call's waits.
#pragma once

#include <memory>
#include <optional>

#include "common/cancel_token.h"
#include "common/wait_cancel.h"
#include "core/cancel_scope.h"

namespace orvanta {
class DatabaseCore;
}

namespace orvanta::python {

struct WatchedCall;

class SignalWatch {
 public:
  // With the GIL held, before the call releases it. `core`: the engine the
  // call works on, whose own token the call's token follows; null for a call
  // of waits only. `scoped`: whether the engine's work obeys the call's token
  // (a scoped token for the engine on this thread); an agent run is not
  // scoped, so that the writes of its last step (its traces) still land, and
  // stops at its step boundaries instead.
  explicit SignalWatch(const DatabaseCore* core = nullptr, bool scoped = true);
  // With the GIL held, after the call took it back.
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  std::shared_ptr<WatchedCall> call_;
  std::optional<ScopedCancel> scope_;
  std::optional<LentWaitToken> lent_;
};

// Trips the tokens of the calls under way that follow `flag`: called after
// Python code tripped a CancelToken's flag.
void trip_following_calls(const CancelToken* flag) noexcept;

}  // namespace orvanta::python
