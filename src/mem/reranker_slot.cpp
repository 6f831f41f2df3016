#include "mem/reranker_slot.h"

#include <mutex>
#include <utility>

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

}  // namespace orvanta::mem
