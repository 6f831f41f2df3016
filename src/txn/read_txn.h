// ReadTxn: a read transaction bound to one committed snapshot (transaction
// layer). Everything it reads is the tree state of that commit, whatever
// commits follow, because the manager counts it as a reader of its snapshot
// until it is dropped, and deferred freeing never reuses a page such a
// snapshot can reach. It needs no commit or rollback.
//
// The page fetching, table resolution and value reads of a read transaction
// build on this record; a caller may attach a cancellation token and a read
// budget after begin.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/cancel_token.h"
#include "common/read_budget.h"
#include "txn/scan_counter.h"

namespace orvanta {

class TxnManager;
struct CommitSlot;
struct TableCache;

class ReadTxn {
 public:
  ~ReadTxn();
  ReadTxn(const ReadTxn&) = delete;
  ReadTxn& operator=(const ReadTxn&) = delete;

  TxnManager& manager() const noexcept { return manager_; }
  const CommitSlot& snapshot() const noexcept { return *snapshot_; }
  std::uint64_t generation() const noexcept { return generation_; }
  const std::shared_ptr<TableCache>& table_cache() const noexcept { return table_cache_; }

  CancelTokenRef cancel_token;  // attached by the database core
  ReadBudgetRef read_budget;    // attached by bounded queries

  // Registers a counter for this transaction's manager, also reachable by
  // scans of this transaction on other threads.
  std::pair<ScanCounterRef, std::uint64_t> register_scan_counter();
  // The counters a scan of this transaction credits: this thread's for the
  // manager, then those registered through the transaction, each once.
  std::vector<ScanCounterRef> scan_counters() const;

 private:
  friend class TxnManager;
  ReadTxn(std::vector<ScanCounterWeak> counters, TxnManager& manager,
          std::shared_ptr<const CommitSlot> snapshot, std::shared_ptr<TableCache> table_cache,
          std::uint64_t generation);

  std::vector<ScanCounterWeak> scan_counters_;
  TxnManager& manager_;
  std::shared_ptr<const CommitSlot> snapshot_;
  std::shared_ptr<TableCache> table_cache_;
  std::uint64_t generation_;
};

}  // namespace orvanta
