// sole_owner: whether a shared_ptr is the only reference to its object, with
// everything the dropped references did to the object ordered before what the
// caller does next (reuse its memory, change it in place).
//
// use_count() is a relaxed read: alone it orders nothing, so another thread's
// last reads through a reference it has just dropped could still race with
// the caller's writes. Every drop decrements the count with release; an
// acquire fence after reading the count of 1 pairs with them. ThreadSanitizer
// does not model fences, so its builds take the acquire from a lock of a weak
// reference, a read-modify-write of the same count with acquire-release.
#pragma once

#include <atomic>
#include <memory>

namespace orvanta {

template <class T>
bool sole_owner(const std::shared_ptr<T>& p) noexcept {
  if (p.use_count() != 1) return false;
#if defined(__SANITIZE_THREAD__)
  (void)std::weak_ptr<T>(p).lock();
#else
  std::atomic_thread_fence(std::memory_order_acquire);
#endif
  return true;
}

}  // namespace orvanta
