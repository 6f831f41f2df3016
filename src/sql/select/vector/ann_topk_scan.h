// The approximate top-k: `ORDER BY v <op> q LIMIT k OFFSET o` answered
// through the column's ANN index over a read snapshot.
//
// Layer: sql/select. The index comes from the per-database cache, else it is
// loaded or built from the table's rows (and published). The index is asked
// for k + o rows under the attribute filter; when the residual WHERE
// conditions or deleted rows leave fewer, the pass is repeated with twice as
// many. Rows deleted since the index was made (by commits that only
// deleted, which keep it cached) are passed over by their ids, and the
// first pass asks for as many more. Rows appended after the index was built (keys above its highest row
// id) are scored exactly and merged in; when more than 2048 of them, or more
// than a quarter of the index's size, lie beyond it, the cached entry is
// dropped and the query runs once more on a fresh index. Rows whose vector
// is NULL never come back, nor (under <=>) appended zero vectors.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/result.h"
#include "sql/plan/ann_topk_plan.h"
#include "sql/plan/entry_source.h"
#include "sql/select/query_result.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"

namespace orvanta {
class ExtensionRegistry;
class ReadTxn;
}  // namespace orvanta
namespace orvanta::sql::frontend {
struct SelectStmt;
}

namespace orvanta::sql::select {

// What ANN scans of one thread did, for tests (ScopedAnnTopkTrace).
struct AnnTopkTrace {
  std::vector<std::uint64_t> searches;  // candidates asked of the index, per pass
  std::uint32_t attempts = 0;
  std::uint32_t builds = 0;             // cache misses (an index loaded, built or started)
  std::uint32_t exact_scans = 0;        // answers scored over every row
  std::uint32_t copy_scans = 0;         // of those, ranked from a kept copy of the table
  std::uint32_t copies_made = 0;        // copies read from the table
  std::uint64_t tail_rows = 0;          // appended rows visited by the last attempt
  std::uint64_t fetches = 0;            // indexed rows read from the table by key
};

// While alive, the ANN scans of the calling thread record into `trace`.
class ScopedAnnTopkTrace {
 public:
  explicit ScopedAnnTopkTrace(AnnTopkTrace& trace) noexcept;
  ~ScopedAnnTopkTrace();
  ScopedAnnTopkTrace(const ScopedAnnTopkTrace&) = delete;
  ScopedAnnTopkTrace& operator=(const ScopedAnnTopkTrace&) = delete;

 private:
  AnnTopkTrace* previous_;
};

// `registry` null: no cache (every query builds). The source reads `txn`.
Result<QueryResult, SqlError> ann_topk_scan(plan::EntrySource& source, ReadTxn& txn,
                                            const std::shared_ptr<ExtensionRegistry>& registry,
                                            const TableSchema& table, const frontend::SelectStmt& select,
                                            const plan::AnnTopkPlan& plan, const CancelFlag* cancel);

// The first attempt's bound on the exact work spent on appended rows: true
// once `visited` appended rows exceed 2048 or a quarter of the index's points.
bool ann_tail_budget_exceeded(std::uint64_t visited, std::uint64_t point_count) noexcept;

// The exact distance the index's metric gives (l2: Euclidean), in f64 over
// the first min(|q|, |v|) elements; none for a zero norm under cosine.
std::optional<double> ann_exact_distance(std::span<const float> q, std::span<const float> v,
                                         std::uint8_t metric) noexcept;

}  // namespace orvanta::sql::select
