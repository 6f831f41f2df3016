// PageSlotIndex: the page cache's map from a cached page id to its slot and
// its page, open-addressed (buffer layer).
//
// A lookup of a cached leaf is on every point read's path, so the map is one
// flat array of 16-byte entries probed linearly from the id's hash: a hit
// usually costs one cache line, where a node-based map costs the bucket, the
// node and then the slot. The array has at least twice as many entries as
// the cache has slots, so runs stay short; a removal shifts the rest of its
// run back, so no tombstones build up.
//
// Not synchronised: SieveCache owns it and is run under the pool's locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/page_id.h"
#include "page/page.h"

namespace orvanta {

class PageSlotIndex {
 public:
  struct Entry {
    std::uint32_t tag = 0;  // page id + 1; 0: empty
    std::uint32_t slot = 0;
    const Page* page = nullptr;
  };

  // Room for `capacity` ids.
  explicit PageSlotIndex(std::size_t capacity);

  // The entry of `id`, or null.
  const Entry* find(PageId id) const noexcept;
  bool contains(PageId id) const noexcept { return find(id) != nullptr; }
  // Adds `id`, which must be absent, with fewer than `capacity` ids present.
  void insert(PageId id, std::uint32_t slot, const Page* page) noexcept;
  // Removes `id` when present.
  void erase(PageId id) noexcept;

 private:
  std::size_t home(PageId id) const noexcept;

  std::vector<Entry> entries_;
  std::size_t mask_;
};

}  // namespace orvanta
