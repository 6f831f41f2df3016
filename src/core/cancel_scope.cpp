#include "core/cancel_scope.h"

#include <utility>
#include <vector>

#include "common/internal_error.h"

namespace orvanta {
namespace {

struct ScopeEntry {
  EngineIdentity engine;
  CancelTokenRef token;
};

// Set once the thread's stack has been destroyed; trivially destructible, so
// it stays readable while the thread's other locals are torn down.
thread_local bool stack_destroyed = false;

struct ScopeStack {
  std::vector<ScopeEntry> entries;  // innermost last
  ~ScopeStack() { stack_destroyed = true; }
};

thread_local ScopeStack scope_stack;

std::vector<ScopeEntry>& thread_stack() {
  if (stack_destroyed) unreachable("scoped cancellation stack used during thread teardown");
  return scope_stack.entries;
}

}  // namespace

void CancelScope::enter(EngineIdentity engine, CancelTokenRef token) {
  thread_stack().push_back(ScopeEntry{engine, std::move(token)});
}

void CancelScope::exit(EngineIdentity engine) {
  auto& stack = thread_stack();
  if (stack.empty()) unreachable("scoped cancellation stack remains balanced");
  ScopeEntry popped = std::move(stack.back());
  stack.pop_back();
  if (popped.engine != engine) unreachable("scoped cancellation stack remains properly nested");
}

std::optional<CancelTokenRef> CancelScope::innermost(EngineIdentity engine) {
  const auto& stack = thread_stack();
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    if (it->engine == engine) return it->token;
  }
  return std::nullopt;
}

}  // namespace orvanta
