#include "buffer/sieve_cache.h"

#include <atomic>
#include <utility>

#include "common/internal_error.h"
#include "io/page_io.h"

namespace orvanta {

SieveCache::SieveCache(std::size_t capacity) : slots_(capacity) {
  free_slots_.reserve(capacity);
  for (std::size_t i = capacity; i > 0; --i) free_slots_.push_back(i - 1);
  index_.reserve(capacity);
}

std::uint64_t SieveCache::key_of(PageId id) noexcept { return PageIo::page_offset(id); }

std::optional<std::size_t> SieveCache::slot_of(PageId id) const {
  auto it = index_.find(key_of(id));
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

SharedPage SieveCache::get(PageId id) {
  auto it = index_.find(key_of(id));
  if (it == index_.end()) return nullptr;
  Slot& slot = slots_[it->second];
  slot.visited = true;
  return slot.page;
}

const SieveCache::Slot* SieveCache::visit_shared(PageId id) const {
  auto it = index_.find(key_of(id));
  if (it == index_.end()) return nullptr;
  const Slot& slot = slots_[it->second];
  // Only lookups run beside this one; they all store true, so a relaxed
  // store suffices, and the exclusive lock of the next change orders it.
  std::atomic_ref<bool> visited(const_cast<bool&>(slot.visited));
  if (!visited.load(std::memory_order_relaxed)) visited.store(true, std::memory_order_relaxed);
  return &slot;
}

SharedPage SieveCache::get_shared(PageId id) const {
  const Slot* slot = visit_shared(id);
  return slot != nullptr ? slot->page : nullptr;
}

const Page* SieveCache::peek_shared(PageId id) const {
  const Slot* slot = visit_shared(id);
  return slot != nullptr ? slot->page.get() : nullptr;
}

SharedPage SieveCache::vacate(std::size_t i) {
  Slot& slot = slots_[i];
  index_.erase(slot.key);
  SharedPage page = std::move(slot.page);
  slot.page = nullptr;
  slot.visited = false;
  free_slots_.push_back(i);
  --len_;
  return page;
}

SharedPage SieveCache::evict() {
  // Every slot is occupied, so the first pass clears the flags that stop it and
  // the second pass always finds a victim.
  const std::size_t n = slots_.size();
  const std::size_t limit = 2 * len_;
  for (std::size_t examined = 0; examined < limit; ++examined) {
    const std::size_t i = hand_;
    hand_ = (hand_ + 1) % n;
    Slot& slot = slots_[i];
    if (!slot.page) continue;
    if (slot.visited) {
      slot.visited = false;
      continue;
    }
    return vacate(i);
  }
  return nullptr;
}

SharedPage SieveCache::insert(PageId id, SharedPage page) {
  const std::uint64_t key = key_of(id);
  if (slots_.empty() || index_.contains(key)) return nullptr;  // `page` is released
  SharedPage evicted;
  if (len_ == slots_.size()) evicted = evict();
  if (free_slots_.empty()) {
    unreachable("a free slot exists whenever len < capacity or evict() just vacated one");
  }
  const std::size_t i = free_slots_.back();
  index_.emplace(key, i);  // first: if it throws, nothing has changed
  free_slots_.pop_back();
  Slot& slot = slots_[i];
  slot.key = key;
  slot.page = std::move(page);
  slot.visited = true;
  ++len_;
  return evicted;
}

void SieveCache::remove(PageId id) {
  auto it = index_.find(key_of(id));
  if (it == index_.end()) return;
  vacate(it->second);  // the returned reference is released here
}

}  // namespace orvanta
