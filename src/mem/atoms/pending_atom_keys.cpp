/*
 * Collects the key slots one write allocates and, if that write fails, erases them as one batch.
 * The armed flag ties the explicit failure path to the destructor, which acts only while it is
 * still set.
 */
#include "mem/atoms/pending_atom_keys.h"

#include <fmt/core.h>

#include "common/internal_error.h"
#include "core/database_core.h"
#include "mem/lifecycle_guard.h"

namespace orvanta::mem {

PendingAtomKeys::PendingAtomKeys(std::size_t capacity, LifecycleGuard* guard) : guard_(guard) {
  // Up to `capacity` pushes then need no reallocation.
  entries_.reserve(capacity);
}

PendingAtomKeys::~PendingAtomKeys() {
  if (armed_ && !entries_.empty() && guard_ != nullptr) (void)erase();
}

void PendingAtomKeys::push(std::int64_t atom_id, std::uint32_t slot, std::uint64_t generation) {
  if (guard_ == nullptr)
    unreachable("atom key allocations happen only inside a sealed lifecycle span");
  entries_.push_back({static_cast<std::uint64_t>(atom_id), slot, generation});
}

MemoryError PendingAtomKeys::fail(MemoryError error) {
  // Must come before the guard check: a plaintext region's write has a null guard and no entries,
  // so its error leaves here unchanged.
  if (entries_.empty()) {
    armed_ = false;
    return error;
  }
  if (guard_ == nullptr) unreachable("track() asserted the capability");
  Result<void, StorageError> erased = erase();
  if (erased) {
    armed_ = false;
    return error;
  }
  return invalid(fmt::format("{}; additionally failed to tombstone pending atom keys: {}",
                             error.message(), erased.error().message()));
}

// Leaves entries_ untouched, so a retry from the destructor passes the same full list again.
// Callers check guard_ for null first.
Result<void, StorageError> PendingAtomKeys::erase() {
  ListenerContext context = guard_->context();
  ORV_CHECK(guard_->core().erase_atom_slots(context, entries_));
  return {};
}

}  // namespace orvanta::mem
