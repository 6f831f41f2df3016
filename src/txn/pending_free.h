// Deferred page freeing (transaction layer; runs only inside the commit).
//
// A commit never lets a page it stopped using be handed out at once: read
// transactions on older snapshots may still read it, and the other commit
// slot may still name it. Such pages go into the deferred-free (pending-free)
// list: entries (page id, id of the freeing transaction), kept in a chain of
// pages of type 4 whose head the commit slot records in `pending_free_head`.
// At each commit the entries that became reusable are handed to the next
// write transaction as its `ready` list, the entries of pages the committing
// transaction reused leave the list, and the pages it freed join it.
//
// Reuse rule, with S the oldest live snapshot when the commit starts (2^64 - 1
// with no reader) and t the committing transaction: an entry freed by F is
// handed out when F < t and either F <= S or the entry is released (a chain
// page that a commit stopped using; only commits read chain pages). Entries
// freed by the committing transaction itself are never handed out by it, so a
// page waits at least one more commit, by which time no durable slot can name
// it any more.
//
// Chain page (an 8160-byte page body, little-endian):
//
//   OFFSET  SIZE  DESCRIPTION
//        0     8  checksum: XXH64 of bytes 8..8159, set by the commit
//        8     4  page_id: this page's id
//       12     2  page_type: 4 (PendingFree)
//       14     2  reserved, 0
//       16     8  txn_id: the commit that wrote this chain page
//       24     2  cell_count: 0
//       26     2  cell_area_start: 8160
//       28     2  free_space: 8096
//       30     4  next: the next chain page, 0xFFFFFFFF on the last one
//       34    30  reserved, 0
//       64     4  entry count, 0..674
//       68  12*n  entries: u32 page id, then u64 freeing transaction id
//   68+12n        zero to the end of the page
//
// 674 entries end at byte 8156; a 675th would not fit. The list is the
// entries of all chain pages in chain order, in sections: reusable entries
// (the front), the pages freed by the commit that wrote the list, then the
// entries still held by some snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "buffer/free_chunk_list.h"
#include "buffer/shared_page.h"
#include "common/page_id.h"
#include "common/result.h"
#include "common/storage_error.h"

namespace orvanta {

class PageMap;
struct CommitSlot;
struct WriteContext;

inline constexpr std::size_t kPendingFreeCountOffset = 64;
inline constexpr std::size_t kPendingFreeEntriesOffset = 68;
inline constexpr std::size_t kPendingFreeEntrySize = 12;
inline constexpr std::size_t kPendingFreePerPage = 674;

struct PendingFreeEntry {
  PageId page = 0;
  std::uint64_t freed_by = 0;  // transaction whose commit stopped using the page
  bool released = false;       // a chain page no longer used: reusable at once
};

// One committed list in memory. A cached state is used only for the commit
// slot it was built for (same head, high-water mark and transaction id).
struct PendingFreeState {
  std::uint64_t txn_id = 0;
  std::uint32_t high_water_mark = 0;
  PageId head = 0xFFFFFFFF;
  std::vector<PageId> chain;               // chain pages, in chain order
  std::vector<PendingFreeEntry> entries;   // the list, in chain order

  bool belongs_to(const CommitSlot& slot) const noexcept;
};

// A page for the chain reader: from the transaction's page map, else through
// the page cache.
using ChainPageFetch = std::function<Result<SharedPage, StorageError>(PageId)>;

// Reads and validates the chain of `base` (empty for 0xFFFFFFFF).
Result<PendingFreeState, StorageError> load_pending_free(const CommitSlot& base,
                                                         const ChainPageFetch& fetch);

struct PendingFreePlan {
  PageId head = 0xFFFFFFFF;  // the new pending_free_head
  FreeChunkList next_ready;  // the next write transaction's ready list
  PendingFreeState state;    // the list as the new slot records it
};

// Plans the list of the commit of transaction `txn_id` from base slot `base`:
// removes the freed pages from the page map, takes the reused pages out of
// the list, adds the freed ones, and writes the chain pages into the page map
// (allocating through the context's allocator when needed).
Result<PendingFreePlan, StorageError> plan_pending_free(PendingFreeState state, WriteContext& ctx,
                                                        const CommitSlot& base,
                                                        std::uint64_t txn_id,
                                                        std::uint64_t oldest_snapshot);

// Writes `entries` into the chain pages `chain` (stamped `txn_id`), the last
// linking to `tail`: the head page holds the front section (at most 674
// entries), every other page is filled from the back.
void write_pending_free_chain(PageMap& pages, std::uint64_t txn_id,
                              std::span<const PendingFreeEntry> entries,
                              std::span<const PageId> chain, PageId tail, std::size_t front);

// Entries per chain page for `n` entries on `pages` pages with front count
// `front` (the layout of write_pending_free_chain).
std::vector<std::size_t> pending_free_layout(std::size_t n, std::size_t pages, std::size_t front);

}  // namespace orvanta
