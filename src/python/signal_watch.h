// Signals during a call on the main thread. Python runs a signal handler only
// on the main thread, between two steps of Python code; a call that spends
// minutes in engine code with the GIL released would otherwise let Ctrl-C or
// a SIGTERM handler wait for its end. While a SignalWatch lives on the main
// thread, a signal with a Python handler has the engine's next poll on that
// thread (a statement's, a region's re-embedding, a backup's; a wait's
// within kWaitSliceMs: an HTTP request, a child program, standard input; an
// agent run's at its next step or model call) take the GIL and run the
// handlers. Only a handler that raises stops the call: its token trips and
// the exception replaces the call's result or error, unchanged, for the entry
// guard to raise. When every handler returns, the call goes on as if no
// signal had come. On other threads a SignalWatch does nothing.
//
// A call that a handler makes so is new work: it follows the engine's own
// token, not the interrupted call's, and one on the interrupted call's engine
// is refused before it starts (that call may hold the engine's locks).
//
// Signals are learnt through Python's wakeup descriptor, read by a thread of
// the module's own. While the program has no wakeup descriptor of its own,
// the module's stays in place between calls (so signal.set_wakeup_fd, called
// later, answers the module's) and is looked at again at most every
// kRecheck, or once a call has run that long; when the program has one, each
// outermost call puts the module's in its place and the program's back after
// it, and passes each signal byte on to it meanwhile, so that an event loop
// still hears of them. A forked child closes the parent's pipe in Python's
// fork hook, before any code of its own runs.
//
// Layer: python. The call's token also follows the token the engine obeys
// (Database.set_cancel's), so that tripping that one stops the call's waits.
#pragma once

#include <cstdint>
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

// What a watched call is made of.
enum class CallKind : std::uint8_t {
  // Engine work on `core`, which obeys the call's token (a scoped token for
  // the engine on this thread). Most such calls are short: the wakeup
  // descriptor the program may have set meanwhile is looked for at most
  // every 100 ms, and again once the call has run that long.
  Engine,
  // An agent run on `core`: not scoped, so that the writes of its last step
  // (its traces) still land; it stops at its step boundaries instead.
  AgentRun,
  // Waits only (an LLM request, the MCP server); `core` is null.
  Waits,
};

class SignalWatch {
 public:
  // With the GIL held, before the call releases it. `core`: the engine the
  // call works on, whose own token the call's token follows.
  SignalWatch(const DatabaseCore* core, CallKind kind);
  // With the GIL held, after the call took it back.
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  std::shared_ptr<WatchedCall> call_;
  std::optional<ScopedCancel> scope_;
  std::optional<LentWaitToken> lent_;
};

// The refusal of a call that a signal handler makes on the engine of the call
// it interrupted.
inline constexpr const char* kRefusedInHandler =
    "this call cannot run inside a signal handler that interrupted a call on the same database; "
    "let the handler set a flag and make the call once the interrupted call returns";

// Trips the tokens of the calls under way that follow `flag`: called after
// Python code tripped a CancelToken's flag.
void trip_following_calls(const CancelToken* flag) noexcept;

}  // namespace orvanta::python
