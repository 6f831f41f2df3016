// Scan counters: shared counters through which table scans report how many
// leaf entries they visited (EXPLAIN ANALYZE's "scanned={}"). Transaction layer.
//
// A counter is registered on the calling thread for one transaction manager
// (by its manager_id). Scans gather the counters once when they start: those
// of their own thread for their manager and, in a read transaction, those
// registered through that transaction (weakly held, so a scan on a worker
// thread still reaches them). When a scan finishes it adds its count to each
// gathered counter once, and to the manager's entries_scanned.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace orvanta {

class TxnManager;

struct ScanCounter {
  std::atomic<std::uint64_t> value{0};  // leaf entries visited, tombstones included
};

using ScanCounterRef = std::shared_ptr<ScanCounter>;
using ScanCounterWeak = std::weak_ptr<ScanCounter>;

// Registers a new counter on this thread for `manager`.
std::pair<ScanCounterRef, std::uint64_t> register_scan_counter(const TxnManager& manager);
// Removes the registration made with these values (searched from the newest);
// a registration that is not found, or a thread already torn down, is ignored.
void unregister_scan_counter(ScanCounterRef counter, std::uint64_t manager_id);
// The counters this thread registered for `manager`, in registration order.
std::vector<ScanCounterRef> thread_scan_counters(const TxnManager& manager);
// Adds `entries` to every counter once (nothing when `entries` is 0).
void credit_scan_counters(std::span<const ScanCounterRef> counters, std::uint64_t entries);

}  // namespace orvanta
