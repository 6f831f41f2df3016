// PageAllocator: hands out page ids to the write transaction (buffer layer;
// calls only common/ and the free-id list).
//
// Ids come from three sources, in this order: page 0 while it is pending
// reuse, the `ready` list of ids that earlier commits released, and finally the
// high-water mark, which grows the database by one page. The largest id ever
// handed out is 0xFFFFFFFE: 0xFFFFFFFF is the "no page" sentinel of roots and
// child pointers.
//
// The allocator is a plain value: the transaction manager keeps the committed
// one, a write transaction copies it at begin, and a savepoint copies it again
// so that a rollback can restore it. Copies share the list's chunks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "buffer/free_chunk_list.h"
#include "common/page_id.h"
#include "common/result.h"
#include "common/storage_error.h"

namespace orvanta {

struct PageAllocator {
  FreeChunkList ready;               // reusable ids, handed out before new ones
  std::uint32_t high_water_mark = 0;  // one past the highest page id ever allocated

  // The next page id: pending page 0, then `ready`, then the high-water mark.
  // The id is appended to `allocated_pages` (the write transaction's record of
  // what it allocated, in order). PageIdExhausted leaves everything unchanged.
  Result<PageId, StorageError> allocate(std::vector<PageId>& allocated_pages);

  // Like allocate, but never page 0: a next-page field of 0 ends an overflow
  // chain. Page 0, pending or listed, stays available to allocate().
  Result<PageId, StorageError> allocate_chain(std::vector<PageId>& allocated_pages);

  // A new list holding exactly `ids`, handed out in the given order.
  static FreeChunkList push_free_chunk(std::span<const PageId> ids) {
    return FreeChunkList::from_ids(ids);
  }
  // Pushes `ids` as one chunk on top of `list`; they are handed out first.
  static void push_ids(FreeChunkList& list, std::span<const PageId> ids) { list.push(ids); }
  // Pushes one id on top of `list`.
  static void push_free_page(FreeChunkList& list, PageId id) {
    list.push(std::span<const PageId>(&id, 1));
  }
  static std::optional<PageId> pop_ready(FreeChunkList& list) { return list.pop(); }
  static std::optional<PageId> peek_ready(const FreeChunkList& list) { return list.peek(); }

 private:
  // Takes the high-water mark as a new id, or fails when the id space is used up.
  Result<PageId, StorageError> take_high_water_mark();
};

}  // namespace orvanta
