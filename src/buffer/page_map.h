// PageMap: the write transaction's pages, by id (buffer layer).
//
// Every page the transaction has loaded from the committed state, created or
// copied lives here as a counted reference to an 8160-byte body; it is the only
// place where the transaction's changes exist until the commit. A body may be
// shared at the same time with the page cache, read transactions and
// savepoints, so it is changed only through get_mut, which copies a shared body
// first (copy-on-write of the buffer; a page's copy-on-write to a new id is
// btree::make_writable).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "buffer/page_id_hash.h"
#include "buffer/shared_page.h"
#include "common/page_id.h"

namespace orvanta {

class PageMap {
 public:
  using Map = std::unordered_map<PageId, SharedPage, PageIdHash>;

  PageMap() { map_.reserve(28); }

  // The body under `id`, or null.
  const Page* get(PageId id) const noexcept;
  // The body under `id` for modification, or null. A body that another holder
  // shares is first replaced in this entry by a private copy.
  Page* get_mut(PageId id);
  // A counted reference to the body under `id`, or null.
  SharedPage shared(PageId id) const;
  bool contains(PageId id) const noexcept { return map_.count(id) != 0; }

  // Stores a reference (a committed page, or a body built by the caller),
  // replacing and releasing whatever was stored under `id`.
  void insert(PageId id, SharedPage page);
  // Stores a new buffer holding a copy of `body`.
  void insert_copy(PageId id, const Page& body);
  // Removes the entry; false when there was none.
  bool remove(PageId id) noexcept;

  std::size_t size() const noexcept { return map_.size(); }
  const Map& entries() const noexcept { return map_; }
  // Releases every reference and empties the map, keeping its buckets.
  void clear() noexcept { map_.clear(); }

 private:
  Map map_;
};

}  // namespace orvanta
