// WriteContext: the parts of the write transaction that the B+tree algorithms
// work on (buffer layer): its page map, its page allocator with the lists of
// allocated and released page ids, its current transaction id, and the source
// of committed pages.
//
// The transaction layer owns one WriteContext per write transaction; the tree
// code never writes to the file (the transaction layer may move changed pages
// out between operations, see `spilled`). A page in `pages` whose header txn_id equals
// `txn_id` is writable; every other page there is a committed (or
// pre-savepoint) body that must be copied before it changes.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "buffer/page_allocator.h"
#include "buffer/page_id_hash.h"
#include "buffer/page_map.h"
#include "buffer/spilled_pages.h"
#include "common/page_id.h"
#include "common/result.h"
#include "common/storage_error.h"
#include "page/page.h"

namespace orvanta {

// Where committed pages come from: the transaction manager's checked load.
class CommittedPageSource {
 public:
  virtual ~CommittedPageSource() = default;
  // The committed body of page `id`, checked against the committed snapshot.
  virtual Result<SharedPage, StorageError> load_committed_page(PageId id) = 0;
  // The body of page `id` that this write transaction moved out to the file,
  // its stored id and a transaction id of at most `max_txn` checked.
  virtual Result<SharedPage, StorageError> load_spilled_page(PageId id, std::uint64_t max_txn) {
    (void)max_txn;
    return std::unexpected(StorageError::PageOutOfBounds{id});
  }
  // The same for `ids`, possibly side by side: out[i] is what
  // load_spilled_page(ids[i], max_txn) gives, or stays null (left to its own
  // load, which reports the failure).
  virtual void load_spilled_pages(std::span<const PageId> ids, std::uint64_t max_txn, std::span<SharedPage> out) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (auto loaded = load_spilled_page(ids[i], max_txn)) out[i] = std::move(*loaded);
    }
  }
  // The committed bodies of `ids` ahead of their use, possibly side by side:
  // out[i] is what load_committed_page(ids[i]) gives, or stays null (a page
  // that fails is left to its own load, which reports the failure where the
  // caller meets it). By default nothing is loaded ahead.
  virtual void load_committed_pages(std::span<const PageId> ids, std::span<SharedPage> out) {
    (void)ids;
    (void)out;
  }
  // Starts loading the committed bodies of `ids` on other threads while the
  // caller goes on (a batch under way is dropped first); take_loaded_ahead
  // hands them over. By default nothing is loaded.
  virtual void start_loading_ahead(std::span<const PageId> ids) { (void)ids; }
  // Waits for the batch start_loading_ahead began: its ids, and beside each
  // the body load_committed_page gives or null. Both empty when none began.
  virtual void take_loaded_ahead(std::vector<PageId>& ids, std::vector<SharedPage>& out) {
    ids.clear();
    out.clear();
  }
};

struct WriteContext {
  PageMap pages;                        // every page of the transaction
  PageAllocator allocator;              // reusable ids and the high-water mark
  std::vector<PageId> allocated_pages;  // every id allocated, in order
  std::vector<PageId> freed_pages;      // ids released (copied, removed, freed chains)
  std::uint64_t txn_id = 0;             // stamped into every page created or copied
  // Changed pages moved out to the file to bound the transaction's memory
  // (final bytes, digest and checksum written at their own ids), by id, with
  // the subtree digest each carries. page_map_get brings one back.
  SpilledPages spilled;
  // The leaves among them that hold an overflow reference, as of their last
  // move out (freeing a tree reads only those of its moved-out leaves back).
  // An id in here but not moved out means nothing.
  std::unordered_set<PageId, PageIdHash> spilled_overflow_leaves;
  // Overflow pages of stored values written since the last move-out: nothing
  // changes them again (a new value gets a new chain), so they leave memory
  // in small batches instead of waiting for the page limit. Ids since freed,
  // rolled back or taken for other pages may linger; the move-out checks
  // each.
  std::vector<PageId> fresh_value_chains;
  CommittedPageSource* source = nullptr;  // outlives the context
  // While set, a page brought back from the file stays recorded as moved out
  // and is listed in `borrowed`: for walks that only read. Such a page must
  // not change until release_borrowed drops it from `pages` again (the
  // commit does so first; a spill drops it as an unchanged page): the file
  // holds the same bytes, so nothing writes it anew.
  bool borrow_spilled = false;
  std::vector<PageId> borrowed;
  // Whether pages are being loaded ahead, and the branches they are children
  // of.
  bool loading_ahead = false;
  std::vector<PageId> ahead_parents;

  // Makes sure page `id` is in `pages`, loading the committed body when absent.
  Result<void, StorageError> page_map_get(PageId id);
  // page_map_get, then the body.
  Result<const Page*, StorageError> fetch(PageId id);
  // Loads the committed bodies of those of `ids` that are neither in `pages`
  // nor moved out, ahead of a walk that will fetch them in this order; what
  // fails to load is left out. While borrowing, the moved-out ones too.
  void prefetch_committed(std::span<const PageId> ids);
  // The borrowed pages leave `pages` (they must be as they were read).
  void release_borrowed();
  // The same for `ids`, after the pages loaded ahead by the call before are
  // placed; then `next`, children of branch `parent` that the walk reads
  // after `ids`, start loading on other threads. Loaded pages are placed
  // only while `parent` still is a committed body here: its children are then
  // the committed ones, whatever the transaction did meanwhile elsewhere.
  void prefetch_committed(std::span<const PageId> ids, PageId parent, std::span<const PageId> next) {
    prefetch_committed(ids, std::span<const PageId>(&parent, 1), next);
  }
  // The same where `ids` and `next` are children of any of `parents`, all of
  // which must still be committed bodies here for the pages to be placed.
  void prefetch_committed(std::span<const PageId> ids, std::span<const PageId> parents,
                          std::span<const PageId> next);

  Result<PageId, StorageError> allocate() { return allocator.allocate(allocated_pages); }
  Result<PageId, StorageError> allocate_chain() {
    return allocator.allocate_chain(allocated_pages);
  }

  // The body of a page the algorithm itself placed in `pages`; its absence is
  // a broken invariant.
  const Page& resident(PageId id) const {
    const Page* page = pages.get(id);
    if (page == nullptr) [[unlikely]] missing_page(id);
    return *page;
  }
  Page& resident_mut(PageId id) {
    Page* page = pages.get_mut(id);
    if (page == nullptr) [[unlikely]] missing_page(id);
    return *page;
  }
  // The internal error of a page the algorithm expected in `pages`.
  [[noreturn]] static void missing_page(PageId id);

 private:
  // Places the pages loaded ahead (see prefetch_committed) that are neither
  // in `pages` nor moved out.
  void place_loaded_ahead();
  // Whether `pages` holds a committed (unchanged) body of `id`.
  bool holds_committed(PageId id) const;
  // Places a page brought back from the file (see borrow_spilled).
  void place_spilled(PageId id, SharedPage page);
};

}  // namespace orvanta
