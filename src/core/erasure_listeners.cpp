/*
 * Hands out and empties the deferred list under one flag: while a Borrow lives, borrow and take
 * both throw, and its destructor clears the flag.
 */
#include "core/erasure_listeners.h"

#include "common/internal_error.h"

namespace orvanta {

DeferredList::Borrow DeferredList::borrow() {
  if (borrowed_) unreachable("deferred list borrowed twice");
  borrowed_ = true;
  return Borrow(*this);
}

std::vector<DeferredValue> DeferredList::take() {
  if (borrowed_) unreachable("deferred list taken while borrowed");
  std::vector<DeferredValue> taken;
  taken.swap(values_);
  return taken;
}

}  // namespace orvanta
