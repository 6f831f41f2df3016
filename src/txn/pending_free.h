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
// with no reader): an entry freed by F is ready when F <= S. A released entry
// (a chain page that a later commit stopped using; only commits read chain
// pages) is ready whatever the snapshots, from the commit after the one that
// released it. Pages freed by the committing transaction are never ready in
// that commit, so a page waits at least one more commit, by which time no
// durable slot names it any more.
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
#include <deque>
#include <functional>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "buffer/free_chunk_list.h"
#include "buffer/page_id_hash.h"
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
  bool released = false;       // a chain page no longer used (kept in memory only)
};

// One chain page as written: what write_pending_free_chain puts in a page.
struct PendingFreeChainPage {
  PageId id = 0;
  std::uint64_t written_by = 0;           // the commit that wrote the page
  PageId next = 0;                        // next chain page, 0xFFFFFFFF on the last
  std::vector<PendingFreeEntry> entries;  // in page order
};

// Where a listed page sits, for the index of the state.
struct PendingFreeListed {
  std::uint64_t freed_by = 0;
  PageId chain_page = 0;     // the chain page that lists it
  std::int64_t rank = 0;     // that page's place in the chain (smaller: nearer the head)
  std::uint32_t slot = 0;    // the entry's place in that page
  bool released = false;
};

// One committed list in memory. A cached state is used only for the commit
// slot it was built for (same head, high-water mark and transaction id).
//
// Invariant: every entry of every chain page is in `index` and in exactly one
// of `held` and `released`, under its freeing id; chain page i has rank
// head_rank + i, so replacing the head by k pages keeps the ranks of the pages
// after it.
struct PendingFreeState {
  using Key = std::pair<std::uint64_t, PageId>;  // (freeing id, page id)

  std::uint64_t txn_id = 0;
  std::uint32_t high_water_mark = 0;
  PageId head = 0xFFFFFFFF;
  // Largest freeing id up to which no snapshot reaches a listed page; never
  // decreases; 0 for a state read from the file.
  std::uint64_t horizon = 0;
  // txn_id of the state this one was built from; 0 for a state read from the file.
  std::uint64_t base_txn_id = 0;
  std::deque<PendingFreeChainPage> chain;  // chain order
  std::int64_t head_rank = 0;
  std::unordered_map<PageId, PendingFreeListed, PageIdHash> index;
  std::set<Key> held;      // entries not released
  std::set<Key> released;  // released entries

  bool belongs_to(const CommitSlot& slot) const noexcept;
  bool has_chain() const noexcept { return !chain.empty(); }
  // Whether `page` is an entry of the head chain page.
  bool in_head(PageId page) const;
  // Every entry, in list (chain) order.
  std::vector<PendingFreeEntry> entries() const;
  std::vector<PageId> chain_ids() const;

  // Appends `page` at the end of the chain, or puts `pages` in place of the
  // head page, keeping the index and the sets in step.
  void append_page(PendingFreeChainPage page);
  void replace_head(std::vector<PendingFreeChainPage> pages);
  // Drops the listing of `page` from the index and the sets (the chain page
  // that holds it is replaced by the caller).
  void forget(PageId page);

 private:
  void index_page(const PendingFreeChainPage& page, std::int64_t rank);
};

// A page for the chain reader: from the transaction's page map, else through
// the page cache.
using ChainPageFetch = std::function<Result<SharedPage, StorageError>(PageId)>;

// Reads and validates the chain of `base` (empty for 0xFFFFFFFF).
Result<PendingFreeState, StorageError> load_pending_free(const CommitSlot& base,
                                                         const ChainPageFetch& fetch);

// The ids of `state` (the list of commit slot `state.txn_id`, read from the
// file) that the transaction after that commit may reuse, in list order: the
// entries freed by earlier commits. After an open no snapshot is older than
// the slot, and the pages the slot's own commit freed wait one more commit,
// as they would have in the process that made it.
FreeChunkList reusable_after_load(const PendingFreeState& state);

struct PendingFreePlan {
  PageId head = 0xFFFFFFFF;  // the new pending_free_head
  FreeChunkList next_ready;  // the next write transaction's ready list
  PendingFreeState state;    // the list as the new slot records it
};

// Plans the list of the commit of transaction `txn_id` from base slot `base`
// and the base list `state`: removes the freed pages from the page map, takes
// the reused pages out of the list, adds the freed ones, writes the chain
// pages that change into the page map (allocating through the context's
// allocator when needed) and prepares the next ready list.
Result<PendingFreePlan, StorageError> plan_pending_free(PendingFreeState state, WriteContext& ctx,
                                                        const CommitSlot& base,
                                                        std::uint64_t txn_id,
                                                        std::uint64_t oldest_snapshot);

// Writes `entries` into the chain pages `chain` (stamped `txn_id`), the last
// linking to `tail`: the head page holds the front section (at most 674
// entries), every other page is filled from the back. Returns one record per
// page written, in chain order.
std::vector<PendingFreeChainPage> write_pending_free_chain(
    PageMap& pages, std::uint64_t txn_id, std::span<const PendingFreeEntry> entries,
    std::span<const PageId> chain, PageId tail, std::size_t front);

// Entries per chain page for `n` entries on `pages` pages with front count
// `front` (the layout of write_pending_free_chain).
std::vector<std::size_t> pending_free_layout(std::size_t n, std::size_t pages, std::size_t front);

}  // namespace orvanta
