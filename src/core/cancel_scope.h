// Scoped cancellation: a per-thread stack of (engine, token) pairs through
// which a caller lends a cancel token to everything the current thread does on
// one engine, overriding that engine's own token for the duration.
//
// Layer: core. Calls common/ only. An engine is identified by its address; the
// stack never dereferences it, so this file needs no engine type.
//
// The stack belongs to one thread and is never seen by another: work handed to
// a pool thread carries its token explicitly. Entries for different engines
// may interleave; each exit must pop an entry of the engine it names.
#pragma once

#include <optional>

#include "common/cancel_token.h"

namespace orvanta {

// The identity of an engine on the stack: its address.
using EngineIdentity = const void*;

class CancelScope {
 public:
  // Pushes (engine, token) on the calling thread's stack.
  static void enter(EngineIdentity engine, CancelTokenRef token);
  // Pops the innermost entry, which must belong to `engine`; an empty stack or
  // an entry of another engine is a broken invariant (InternalError).
  static void exit(EngineIdentity engine);
  // The token of the innermost entry for `engine` on the calling thread, or
  // none when the thread has no scope for it.
  static std::optional<CancelTokenRef> innermost(EngineIdentity engine);
};

// Enters a scope on construction and exits it on destruction. Guards nest
// by construction; mixing them with unmatched manual enter/exit calls breaks
// the nesting invariant, which in a destructor ends the process.
class ScopedCancel {
 public:
  ScopedCancel(EngineIdentity engine, CancelTokenRef token) : engine_(engine) {
    CancelScope::enter(engine, std::move(token));
  }
  ~ScopedCancel() { CancelScope::exit(engine_); }
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;

 private:
  EngineIdentity engine_;
};

}  // namespace orvanta
