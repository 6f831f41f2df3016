// EXPLAIN ANALYZE: the measurement of one statement run, appended to the
// first line of its plan:
//   " (actual time=0.412ms scanned=100 emitted=100)"
//   " (actual time=0.003ms emitted=1)"          when no stored entry was read
//
// Layer: sql/plan. A scope registers a scan counter on the calling thread
// for the transaction manager, so every table and index walk of this thread
// for that database adds the entries it visited while the statement runs;
// the clock starts when the scope is made (after the plan was built). The
// registration always ends with the scope.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "sql/value/value.h"
#include "txn/scan_counter.h"

namespace orvanta {
class ReadTxn;
class TxnManager;
}  // namespace orvanta

namespace orvanta::sql::plan {

struct ExplainAnalyzeStats {
  std::uint64_t scanned = 0;   // stored entries visited, tombstones included
  double elapsed_ms = 0;       // never negative
  std::uint64_t emitted = 0;   // rows returned or changed
};

class ExplainAnalyzeScope {
 public:
  // For a statement in the write transaction of `manager`.
  explicit ExplainAnalyzeScope(const TxnManager& manager);
  // For a statement on the read snapshot: registered through the transaction
  // as well, so that scans it hands to other threads are counted.
  explicit ExplainAnalyzeScope(ReadTxn& txn);
  ~ExplainAnalyzeScope();
  ExplainAnalyzeScope(const ExplainAnalyzeScope&) = delete;
  ExplainAnalyzeScope& operator=(const ExplainAnalyzeScope&) = delete;

  // The measurements; `emitted` is what the statement returned or changed.
  ExplainAnalyzeStats finish(std::uint64_t emitted) const;

 private:
  ScanCounterRef counter_;
  std::uint64_t manager_id_ = 0;
  std::chrono::steady_clock::time_point start_;
};

// Appends the measurement to the first row's first value when it is TEXT;
// other plans are left as they are.
void annotate_explain_analyze(std::vector<Row>& plan, const ExplainAnalyzeStats& stats);

}  // namespace orvanta::sql::plan
