/*
 * Guards one reranker setting with a shared mutex: writers swap it whole, and readers copy it
 * whole.
 */
#include "mem/reranker_slot.h"

#include <mutex>
#include <utility>

#include "mem/model_interfaces.h"

namespace orvanta::mem {

void RerankerSlot::set(RerankerSetting setting) {
  RerankerSetting previous;
  {
    std::unique_lock<std::shared_mutex> write(lock_);
    previous = std::exchange(setting_, std::move(setting));
  }
  // `previous` goes here, outside the lock.
}

RerankerSetting RerankerSlot::read() const {
  std::shared_lock<std::shared_mutex> read(lock_);
  return setting_;
}

int RerankerSlot::visit_held_objects(HeldObjectVisit visit, void* context) const {
  std::shared_lock<std::shared_mutex> read(lock_, std::try_to_lock);
  // A failed try-lock returns 0 instead of waiting. A use count above one means a copy is still
  // out, so the reranker is skipped.
  if (!read.owns_lock() || !setting_.reranker || setting_.reranker.use_count() != 1) return 0;
  return setting_.reranker->visit_held_objects(visit, context);
}

}  // namespace orvanta::mem
