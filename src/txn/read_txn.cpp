#include "txn/read_txn.h"

#include <algorithm>

#include "io/commit_slot.h"
#include "txn/txn_manager.h"

namespace orvanta {

ReadTxn::ReadTxn(std::vector<ScanCounterWeak> counters, TxnManager& manager,
                 std::shared_ptr<const CommitSlot> snapshot,
                 std::shared_ptr<TableCache> table_cache, std::uint64_t generation)
    : scan_counters_(std::move(counters)),
      manager_(manager),
      snapshot_(std::move(snapshot)),
      table_cache_(std::move(table_cache)),
      generation_(generation) {}

ReadTxn::~ReadTxn() { manager_.release_reader(snapshot_->txn_id); }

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

}  // namespace orvanta
