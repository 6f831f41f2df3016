/*
 * Counting is a plain addition on a member, so the shared counters are written only by the
 * destructor, which leaves them alone when nothing was counted.
 */
#include "sql/rows/read_tally.h"

#include "txn/txn_manager.h"

namespace orvanta::sql {

ReadTally::ReadTally(TxnManager& manager)
    : manager_counter_(manager.entries_scanned()), counters_(thread_scan_counters(manager)) {}

ReadTally::ReadTally(TxnManager& manager, std::vector<ScanCounterRef> counters)
    : manager_counter_(manager.entries_scanned()), counters_(std::move(counters)) {}

ReadTally::~ReadTally() {
  if (entries_ == 0) return;
  manager_counter_.fetch_add(entries_, std::memory_order_relaxed);
  credit_scan_counters(counters_, entries_);
}

}  // namespace orvanta::sql
