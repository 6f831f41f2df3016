// SieveCache: the page cache's table of decrypted committed pages, with a fixed
// capacity and SIEVE eviction (buffer layer).
//
// Each occupied slot holds one reference to a shared page body and a `visited`
// flag. A lookup sets the flag; eviction sweeps a hand over the slots, clearing
// set flags and taking the first slot whose flag is already clear. A new page
// starts visited, so it survives until the hand has passed it once and found it
// again with no lookup in between.
//
// The index from page id to slot is a PageSlotIndex; the visited flags sit in
// an array of their own, so a lookup reads the index's line and one byte.
//
// Not synchronised: the buffer pool runs every call under its shard's lock. The
// cache
// never fails: a full cache evicts, a page already present stays, and removing
// an absent page does nothing. Pages handed out stay valid for their holders
// after they are evicted or removed, since holders keep their own reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "buffer/page_slot_index.h"
#include "buffer/shared_page.h"
#include "common/page_id.h"

namespace orvanta {

class SieveCache {
 public:
  // An empty cache of `capacity` preallocated slots. Capacity 0 caches nothing.
  static SieveCache with_capacity(std::size_t capacity) { return SieveCache(capacity); }
  explicit SieveCache(std::size_t capacity);

  // A new reference to the cached page, marking it visited; null when absent.
  SharedPage get(PageId id);
  // The same without taking a reference: the page stays valid only while the
  // caller keeps every change out (the pool's shard lock held).
  const Page* peek(PageId id);
  // Caches `page` under `id`, evicting one page when the cache is full, and
  // returns the evicted page (null when none was). When `id` is already cached
  // the cached copy (and its visited flag) stays and `page` is released.
  SharedPage insert(PageId id, SharedPage page);
  // Drops the page of `id` when it is cached.
  void remove(PageId id);

  // Inspection that leaves every visited flag alone.
  bool contains(PageId id) const { return index_.contains(id); }
  std::optional<std::size_t> slot_of(PageId id) const;
  std::size_t hand() const noexcept { return hand_; }
  std::size_t len() const noexcept { return len_; }
  std::size_t capacity() const noexcept { return slots_.size(); }

 private:
  struct Slot {
    PageId id = 0;    // the cached page's id
    SharedPage page;  // null while the slot is free
  };

  // The index entry of `id`, its slot marked visited; null when `id` is not
  // cached.
  const PageSlotIndex::Entry* visit(PageId id);
  // Frees one occupied slot and returns its page; requires len_ == capacity.
  SharedPage evict();
  // Empties slot `i` and returns its page.
  SharedPage vacate(std::size_t i);

  std::vector<Slot> slots_;
  // Per slot: looked up since the hand last passed.
  std::vector<std::uint8_t> visited_;
  std::vector<std::size_t> free_slots_;  // popped from the back: 0, 1, 2, ...
  PageSlotIndex index_;
  std::size_t hand_ = 0;  // where the next eviction sweep starts
  std::size_t len_ = 0;   // occupied slots
};

}  // namespace orvanta
