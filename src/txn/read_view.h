// Page sources over a committed snapshot for the SQL scans (transaction
// layer): ReadView (a map of pages the scan keeps resident), ScanPages (the
// fetcher of a sequential leaf scan, which prefetches cached leaves under one
// hold of the page cache's lock) and PageWalk (the start of a depth-first
// walk). Every page is checked against the snapshot as a read transaction
// checks it: id below the high-water mark, stored id and transaction id
// consistent. The views borrow their page map and manager; both must outlive
// them.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "buffer/page_id_hash.h"
#include "buffer/shared_page.h"
#include "common/page_id.h"
#include "common/result.h"
#include "common/storage_error.h"

namespace orvanta {

class Page;
class PageMap;
class ReadTxn;
class TxnManager;

class ReadView {
 public:
  ReadView(PageMap& pages, TxnManager& manager, std::uint64_t snapshot_txn_id,
           std::uint32_t high_water_mark) noexcept
      : pages_(pages), manager_(manager), txn_id_(snapshot_txn_id), hwm_(high_water_mark) {}
  // A view over the pages of `txn` and its snapshot.
  static ReadView over(PageMap& pages, ReadTxn& txn) noexcept;

  // Makes page `id` resident in the map (a checked fetch when absent).
  Result<void, StorageError> load(PageId id);
  // load, then a counted reference.
  Result<SharedPage, StorageError> page(PageId id);
  // The resident body, or null; never fetches.
  const Page* lookup(PageId id) const noexcept;

 private:
  PageMap& pages_;
  TxnManager& manager_;
  std::uint64_t txn_id_;
  std::uint32_t hwm_;
};

class ScanPages {
 public:
  // Pages prefetched with one hold of the page cache's lock, at most.
  static constexpr std::size_t kMaxPrefetch = 31;

  ScanPages(const PageMap& pages, TxnManager& manager, std::uint64_t snapshot_txn_id,
            std::uint32_t high_water_mark) noexcept
      : pages_(pages), manager_(manager), txn_id_(snapshot_txn_id), hwm_(high_water_mark) {}

  // Page `id`; `upcoming` are the ids the scan fetches next in its pop order
  // (the next one last). A cached leaf lets the fetcher take the following
  // cached leaves of `upcoming` under the same hold of the cache's lock.
  Result<SharedPage, StorageError> fetch(PageId id, std::span<const PageId> upcoming);
  std::size_t prefetched() const noexcept { return prefetched_.size(); }

 private:
  Result<SharedPage, StorageError> checked(SharedPage page, PageId id) const;

  std::vector<std::pair<PageId, SharedPage>> prefetched_;  // top: the next id
  const PageMap& pages_;
  TxnManager& manager_;
  std::uint64_t txn_id_;
  std::uint32_t hwm_;
};

// The start state of a depth-first page walk.
struct PageWalk {
  std::vector<PageId> stack;
  std::unordered_set<PageId, PageIdHash> visited;

  static PageWalk with_root(PageId root) { return PageWalk{{root}, {}}; }
};

}  // namespace orvanta
