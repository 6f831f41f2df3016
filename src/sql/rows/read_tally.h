// ReadTally: the count of entries one SQL-side walk of a named tree visited
// (tombstones included), reported once when the walk ends.
//
// Layer: sql. A tally gathers, when it is made, the manager's own entry counter
// and the entry counters the current thread registered for that manager
// (txn/scan_counter.h). When it goes away with a non-zero count it adds the
// count to each of them once, atomically, and drops its references. The
// manager must outlive the tally; the tally stays on the thread that made it.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "txn/scan_counter.h"

namespace orvanta {
class TxnManager;
}

namespace orvanta::sql {

class ReadTally {
 public:
  explicit ReadTally(TxnManager& manager);
  // With the counters a read transaction gathered for its scans.
  ReadTally(TxnManager& manager, std::vector<ScanCounterRef> counters);
  ~ReadTally();
  ReadTally(const ReadTally&) = delete;
  ReadTally& operator=(const ReadTally&) = delete;

  void count(std::uint64_t entries = 1) noexcept { entries_ += entries; }
  std::uint64_t entries() const noexcept { return entries_; }

 private:
  std::atomic<std::uint64_t>& manager_counter_;  // the manager's entries_scanned
  std::vector<ScanCounterRef> counters_;         // this thread's registrations
  std::uint64_t entries_ = 0;
};

}  // namespace orvanta::sql
