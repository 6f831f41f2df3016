/*
 * Holds the core's maintenance lock for the guard's whole lifetime and collects values whose
 * release has to wait until that lock is given back.
 */
#include "mem/lifecycle_guard.h"

#include <iterator>

#include "core/database_core.h"

namespace orvanta::mem {

LifecycleGuard::LifecycleGuard(std::shared_ptr<DatabaseCore> core) : core_(std::move(core)) {
  core_->maintenance_lock().lock();
}

LifecycleGuard::~LifecycleGuard() {
  core_->maintenance_lock().unlock();
  // Taken out whole and reset from the front, since the vector's own destructor would not promise
  // queuing order.
  std::vector<DeferredValue> queued = deferred_.take();
  for (DeferredValue& value : queued) value.reset();
}

void LifecycleGuard::defer(DeferredValue value) {
  if (!value) return;
  DeferredList::Borrow borrowed = deferred_.borrow();
  borrowed.values().push_back(std::move(value));
}

void LifecycleGuard::defer(std::vector<DeferredValue> values) {
  if (values.empty()) return;
  DeferredList::Borrow borrowed = deferred_.borrow();
  std::vector<DeferredValue>& list = borrowed.values();
  list.insert(list.end(), std::make_move_iterator(values.begin()),
              std::make_move_iterator(values.end()));
}

}  // namespace orvanta::mem
