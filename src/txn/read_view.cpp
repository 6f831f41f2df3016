/*
 * Two ways of reading pages as of one snapshot. ReadView keeps the pages it loads in its page map,
 * so a repeated request for an id costs no second fetch. ScanPages only looks into its map and
 * never adds to it; it keeps a short stack of leaves taken ahead from the buffer pool, and falls
 * back to the pool and then to a read through the page I/O.
 */
#include "txn/read_view.h"

#include <algorithm>

#include "buffer/buffer_pool.h"
#include "buffer/page_map.h"
#include "page/page.h"
#include "txn/read_txn.h"
#include "txn/txn_manager.h"

namespace orvanta {

ReadView ReadView::over(PageMap& pages, ReadTxn& txn) noexcept {
  return ReadView(pages, txn.manager(), txn.snapshot_txn_id(), txn.high_water_mark());
}

Result<void, StorageError> ReadView::load(PageId id) {
  if (pages_.contains(id)) return {};
  SharedPage page = ORV_TRY(manager_.fetch_snapshot_page(id, hwm_, txn_id_));
  pages_.insert(id, std::move(page));
  return {};
}

Result<SharedPage, StorageError> ReadView::page(PageId id) {
  ORV_CHECK(load(id));
  return pages_.shared(id);
}

const Page* ReadView::lookup(PageId id) const noexcept { return pages_.get(id); }

Result<SharedPage, StorageError> ScanPages::checked(SharedPage page, PageId id) const {
  // With a snapshot id of 40, a page stamped 40 passes and one stamped 41 is refused.
  if (page->page_id() != id || page->txn_id() > txn_id_) {
    return std::unexpected(StorageError::DatabaseCorrupted{});
  }
  return page;
}

Result<SharedPage, StorageError> ScanPages::fetch(PageId id, std::span<const PageId> upcoming) {
  SharedPage candidate;
  if (!prefetched_.empty()) {
    // The stack follows the scan's order, so a different id on top means that the scan has moved
    // elsewhere and the rest is dropped. The entry is popped even if the map serves the page
    // below, which keeps the stack in step.
    if (prefetched_.back().first == id) {
      candidate = std::move(prefetched_.back().second);
      prefetched_.pop_back();
    } else {
      prefetched_.clear();
    }
  }
  if (SharedPage held = pages_.shared(id)) return held;
  if (candidate) return checked(std::move(candidate), id);
  if (id >= hwm_) return std::unexpected(StorageError::PageOutOfBounds{id});
  BufferPool& pool = manager_.buffer_pool();
  SharedPage hit = pool.cached(id);
  if (hit && (hit->page_id() != id || hit->txn_id() > txn_id_)) {
    return std::unexpected(StorageError::DatabaseCorrupted{});
  }
  if (hit && hit->page_type() == PageType::Leaf) {
    // Each lookup holds only its own shard's stripe; a leaf taken here is
    // checked against the snapshot when its turn comes.
    for (auto next = upcoming.rbegin();
         next != upcoming.rend() && prefetched_.size() < kMaxPrefetch; ++next) {
      // Stopping, not skipping, keeps the stack an unbroken run: with 8 left out between 7 and 9,
      // the fetch of 8 would find 9 on top and clear it.
      if (*next >= hwm_) break;
      SharedPage leaf = pool.cached(*next);
      if (!leaf || leaf->page_type() != PageType::Leaf) break;
      prefetched_.emplace_back(*next, std::move(leaf));
    }
    // The stack was empty before the loop. For `upcoming` {9, 8, 7} the loop collects 7, 8, 9, and
    // reversing puts 7 at the back, where the next fetch looks.
    std::reverse(prefetched_.begin(), prefetched_.end());
  }
  if (hit) return hit;
  SharedPage loaded = ORV_TRY(manager_.buffer_pool().fetch(manager_.page_io(), id, manager_.cipher()));
  return checked(std::move(loaded), id);
}

}  // namespace orvanta
