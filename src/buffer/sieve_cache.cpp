/*
 * Keeps an array of page references, a parallel array of visited flags, a free list and the id
 * index in step. Insertion takes its slot from the free list, evicting first when the cache is
 * full. Eviction and removal both end in vacate, which undoes what insertion set up. The raw
 * pointer in an index entry stays good because the slot's reference keeps the body alive.
 */
#include "buffer/sieve_cache.h"

#include <utility>

#include "common/internal_error.h"

namespace orvanta {

SieveCache::SieveCache(std::size_t capacity)
    : slots_(capacity), visited_(capacity, 0), index_(capacity) {
  free_slots_.reserve(capacity);
  for (std::size_t i = capacity; i > 0; --i) free_slots_.push_back(i - 1);
}

std::optional<std::size_t> SieveCache::slot_of(PageId id) const {
  const PageSlotIndex::Entry* e = index_.find(id);
  if (e == nullptr) return std::nullopt;
  return e->slot;
}

const PageSlotIndex::Entry* SieveCache::visit(PageId id) {
  const PageSlotIndex::Entry* e = index_.find(id);
  if (e == nullptr) return nullptr;
  // Stored only when clear: a hot page's flag line is then only read.
  if (visited_[e->slot] == 0) visited_[e->slot] = 1;
  return e;
}

SharedPage SieveCache::get(PageId id) {
  const PageSlotIndex::Entry* e = visit(id);
  return e != nullptr ? slots_[e->slot].page : nullptr;
}

const Page* SieveCache::peek(PageId id) {
  const PageSlotIndex::Entry* e = visit(id);
  return e != nullptr ? e->page : nullptr;
}

SharedPage SieveCache::vacate(std::size_t i) {
  Slot& slot = slots_[i];
  index_.erase(slot.id);
  SharedPage page = std::move(slot.page);
  slot.page = nullptr;
  visited_[i] = 0;
  // Cannot reallocate: the constructor reserved room for every slot number.
  free_slots_.push_back(i);
  --len_;
  return page;
}

SharedPage SieveCache::evict() {
  // Every slot is occupied, so the first pass clears the flags that stop it and
  // the second pass always finds a victim.
  const std::size_t n = slots_.size();
  // Two rounds are enough: with 3 slots, all visited, and the hand at 1, the sweep clears 1, 2 and
  // 0, then takes 1 and leaves the hand at 2.
  const std::size_t limit = 2 * len_;
  for (std::size_t examined = 0; examined < limit; ++examined) {
    const std::size_t i = hand_;
    hand_ = (hand_ + 1) % n;
    if (!slots_[i].page) continue;
    if (visited_[i] != 0) {
      visited_[i] = 0;
      continue;
    }
    return vacate(i);
  }
  return nullptr;
}

SharedPage SieveCache::insert(PageId id, SharedPage page) {
  // The duplicate check comes before eviction, so offering a cached id to a full cache costs no
  // other page its slot.
  if (slots_.empty() || index_.contains(id)) return nullptr;  // `page` is released
  SharedPage evicted;
  if (len_ == slots_.size()) evicted = evict();
  if (free_slots_.empty()) {
    unreachable("a free slot exists whenever len < capacity or evict() just vacated one");
  }
  const std::size_t i = free_slots_.back();
  free_slots_.pop_back();
  // The raw pointer is taken here, before `page` is moved into the slot and becomes null.
  index_.insert(id, static_cast<std::uint32_t>(i), page.get());
  Slot& slot = slots_[i];
  slot.id = id;
  slot.page = std::move(page);
  visited_[i] = 1;
  ++len_;
  return evicted;
}

void SieveCache::remove(PageId id) {
  const PageSlotIndex::Entry* e = index_.find(id);
  if (e == nullptr) return;
  // The slot number is passed by value, as vacate erases the index entry that `e` points to.
  vacate(e->slot);  // the returned reference is released here
}

}  // namespace orvanta
