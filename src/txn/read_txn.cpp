// ReadTxn: lifetime, scan counters and page fetches.
#include "txn/read_txn.h"

#include <algorithm>

#include "io/commit_slot.h"
#include "page/page.h"
#include "page/page_decode.h"
#include "txn/direct_page_read.h"
#include "txn/txn_manager.h"

namespace orvanta {

ReadTxn::ReadTxn(std::vector<ScanCounterWeak> counters, TxnManager& manager,
                 std::shared_ptr<const CommitSlot> snapshot,
                 std::shared_ptr<TableCache> table_cache, std::uint64_t generation)
    : scan_counters_(std::move(counters)),
      manager_(manager),
      snapshot_(std::move(snapshot)),
      snapshot_txn_id_(snapshot_->txn_id),
      high_water_mark_(snapshot_->high_water_mark),
      table_cache_(std::move(table_cache)),
      generation_(generation) {}

ReadTxn::~ReadTxn() {
  if (counted_) manager_.release_reader(snapshot_txn_id_);
}

std::uint64_t ReadTxn::snapshot_txn_id() const noexcept { return snapshot_txn_id_; }
std::uint32_t ReadTxn::high_water_mark() const noexcept { return high_water_mark_; }

std::pair<ScanCounterRef, std::uint64_t> ReadTxn::register_scan_counter() {
  std::erase_if(scan_counters_, [](const ScanCounterWeak& w) { return w.expired(); });
  auto registered = orvanta::register_scan_counter(manager_);
  scan_counters_.emplace_back(registered.first);
  return registered;
}

std::vector<ScanCounterRef> ReadTxn::scan_counters() const {
  std::vector<ScanCounterRef> out = thread_scan_counters(manager_);
  for (const ScanCounterWeak& weak : scan_counters_) {
    ScanCounterRef counter = weak.lock();
    if (!counter) continue;
    if (std::find(out.begin(), out.end(), counter) == out.end()) out.push_back(std::move(counter));
  }
  return out;
}

Result<void, StorageError> ReadTxn::check_cancel() const {
  if (cancel_requested(cancel_token)) return std::unexpected(StorageError::Interrupted{});
  return {};
}

Result<SharedPage, StorageError> ReadTxn::fetch_checked(PageId id) {
  return manager_.fetch_snapshot_page(id, high_water_mark_, snapshot_txn_id_);
}

Result<SharedPage, StorageError> ReadTxn::fetch_for_scan(PageId id) {
  return manager_.fetch_snapshot_page(id, high_water_mark_, snapshot_txn_id_, ReadPattern::scan);
}

Result<SharedPage, StorageError> ReadTxn::page_cached(PageId id) {
  if (SharedPage held = pages_.shared(id)) return held;
  SharedPage page = ORV_TRY(fetch_checked(id));
  pages_.insert(id, page);
  return page;
}

Result<SharedPage, StorageError> ReadTxn::descent_page(PageId id) {
  if (SharedPage held = pages_.shared(id)) return held;
  return fetch_checked(id);
}

Result<SharedPage, StorageError> ReadTxn::read_verified_page(PageId id) {
  ORV_CHECK(check_cancel());
  if (id >= high_water_mark_) return std::unexpected(StorageError::PageOutOfBounds{id});
  SharedPage page = ORV_TRY(read_page_direct(manager_.page_io(), manager_.cipher(), id));
  if (page->page_id() != id || page->txn_id() > snapshot_txn_id_) {
    return std::unexpected(StorageError::DatabaseCorrupted{});
  }
  ORV_CHECK(page::decode_checked(*page, id));
  ORV_CHECK(check_cancel());
  return page;
}

}  // namespace orvanta
