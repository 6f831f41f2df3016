// LifecycleGuard: the holder of the engine's key-lifecycle lock (the
// database core's maintenance lock, also held by backup and compaction) with
// its list of deferred disposals.
//
// Layer: mem. Memory operations that depend on a region's stored identity or
// keys revalidate and do their key-dependent work while holding one. What
// must not run under the lock (detached attachments, erase notifications,
// clean-ups of retired segments) is queued on the guard; releasing the guard
// unlocks first and then releases the queued values in queuing order, so a
// queued value may take the lock again.
#pragma once

#include <memory>
#include <vector>

#include "core/erasure_listeners.h"

namespace orvanta {
class DatabaseCore;
}

namespace orvanta::mem {

class LifecycleGuard {
 public:
  // Takes the key-lifecycle lock, waiting while another thread holds it.
  explicit LifecycleGuard(std::shared_ptr<DatabaseCore> core);
  ~LifecycleGuard();
  LifecycleGuard(const LifecycleGuard&) = delete;
  LifecycleGuard& operator=(const LifecycleGuard&) = delete;

  DatabaseCore& core() const noexcept { return *core_; }
  const std::shared_ptr<DatabaseCore>& core_ref() const noexcept { return core_; }
  // The deferred list, for calls of the core that queue on it.
  ListenerContext context() noexcept { return ListenerContext{deferred_}; }
  // Queues values to release after the lock is given back.
  void defer(DeferredValue value);
  void defer(std::vector<DeferredValue> values);

 private:
  std::shared_ptr<DatabaseCore> core_;
  DeferredList deferred_;
};

}  // namespace orvanta::mem
