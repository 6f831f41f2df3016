/*
 * Ranks a table's rows by a computed distance while they are scanned, then hands the survivors to
 * the ordinary select pipeline for projection. The scan feeds each row to TopkSink, which turns
 * the distance into an unsigned key and holds at most LIMIT + OFFSET entries in a heap whose root
 * is the worst one kept. Once the scan ends, the heap is sorted in place, the first OFFSET entries
 * are skipped and the other rows are moved out in order. Cancellation is tested before and after
 * the scan, so a pass that was cut short does not come back as a full answer.
 */
#include "sql/select/vector/vector_topk_scan.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/storage_error.h"
#include "sql/eval/eval_context.h"
#include "sql/frontend/query.h"
#include "sql/plan/access_path.h"
#include "sql/plan/scan.h"
#include "sql/plan/sort_limit.h"
#include "sql/select/post_scan_pipeline.h"

namespace orvanta::sql::select {

namespace {

SqlError topk_interrupted() { return SqlError(StorageError::Interrupted{}); }

struct Entry {
  Row row;
  std::uint64_t key = 0;       // total_order_key of the distance
  std::uint64_t sequence = 0;  // rows that reached the heap test before this one
};

// Sequence numbers are distinct, so this is a strict total order: equal distances rank by arrival,
// which the heap operations alone would not preserve.
bool entry_before(const Entry& a, const Entry& b) noexcept {
  return a.key != b.key ? a.key < b.key : a.sequence < b.sequence;
}

// Keeps the best `capacity` rows in a max-heap under entry_before.
class TopkSink final : public plan::RowSink {
 public:
  TopkSink(const TableSchema& table, const plan::VectorTopkPlan& plan, const CancelFlag* cancel,
           std::uint64_t capacity)
      : columns_(table.column_map()),
        plan_(plan),
        cancel_(cancel),
        capacity_(capacity),
        null_distance_(plan.nulls_first ? -std::numeric_limits<double>::infinity()
                                        : std::numeric_limits<double>::infinity()) {}

  Result<bool, SqlError> row(Row& row) override {
    eval::EvalScope scope;
    scope.columns = &columns_;
    scope.row = row;
    scope.interrupt = cancel_;
    const Value v = ORV_TRY(eval::eval_expr_in_context(*plan_.distance, eval::EvalEnv{scope}));
    // The entry gets its key first and its row only once it is kept, so a rejected row is never
    // moved.
    Entry entry;
    entry.key = distance_order_key(ORV_TRY(vector_topk_distance(v, null_distance_)));
    entry.sequence = sequence_++;
    if (heap_.size() < capacity_) {
      entry.row = std::move(row);
      heap_.push_back(std::move(entry));
      std::push_heap(heap_.begin(), heap_.end(), entry_before);
      peak_ = std::max(peak_, heap_.size());
    } else if (!heap_.empty() && entry_before(entry, heap_.front())) {
      // The root is the worst entry kept; pop_heap moves it to the back, where the newcomer
      // overwrites it. With capacity 2 and distances 5, 3, 4, the third row evicts 5. A row that
      // ties with the root has a later sequence and is dropped, and with capacity 0 the empty heap
      // takes nothing.
      std::pop_heap(heap_.begin(), heap_.end(), entry_before);
      entry.row = std::move(row);
      heap_.back() = std::move(entry);
      std::push_heap(heap_.begin(), heap_.end(), entry_before);
    }
    return true;
  }

  std::vector<Entry>& entries() noexcept { return heap_; }
  std::size_t peak() const noexcept { return peak_; }

 private:
  const ColumnMap& columns_;
  // Held by reference, so the plan must outlive the sink.
  const plan::VectorTopkPlan& plan_;
  const CancelFlag* cancel_;
  std::uint64_t capacity_;
  double null_distance_;
  std::uint64_t sequence_ = 0;
  std::vector<Entry> heap_;
  std::size_t peak_ = 0;
};

}  // namespace

Result<double, SqlError> vector_topk_distance(const Value& v, double null_distance) {
  switch (v.tag()) {
    case TypeTag::Null: return null_distance;
    case TypeTag::Integer: return static_cast<double>(v.as_integer());
    case TypeTag::Real: return v.as_real();
    default:
      return std::unexpected(invalid_value(std::string("ORDER BY vector distance produced a non-numeric ") +
                                           type_tag_name(v.tag())));
  }
}

Result<QueryResult, SqlError> vector_topk_scan(plan::EntrySource& source, const TableSchema& table,
                                               const frontend::SelectStmt& select,
                                               const plan::VectorTopkPlan& plan,
                                               const CancelFlag* cancel, VectorTopkStats* stats) {
  if (is_cancelled(cancel) || source.interrupted()) return std::unexpected(topk_interrupted());
  // Saturates, because a wrapped sum would make the heap far too small. LIMIT 10 OFFSET 5 gives
  // 15; a LIMIT of 2^64-1 with OFFSET 5 stays at 2^64-1.
  const std::uint64_t capacity = plan.limit > std::numeric_limits<std::uint64_t>::max() - plan.offset
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : plan.limit + plan.offset;
  // The plain road's access path, so that rows at equal distances come in the
  // order that road sorts them in.
  const plan::AccessPath path = plan::plan_access_path(table, plan.filter, false);
  plan::ScanOptions options;
  options.filter = plan.filter;
  options.interrupt = cancel;
  TopkSink sink(table, plan, cancel, capacity);
  ORV_CHECK(plan::scan_each(source, table, path, options, sink));
  if (is_cancelled(cancel) || source.interrupted()) return std::unexpected(topk_interrupted());
  if (stats != nullptr) stats->peak_heap_rows = sink.peak();

  std::vector<Entry>& entries = sink.entries();
  // The heap only guarantees where its worst entry is, so a full sort is needed before OFFSET can
  // skip the nearest rows.
  ORV_CHECK(plan::sort_interruptible(entries, entry_before, cancel));
  // The heap never held more than LIMIT + OFFSET rows, so after OFFSET what
  // is left is within LIMIT.
  std::vector<Row> rows;
  // Clamping before the cast keeps the start within the entries: OFFSET 10 over 4 entries starts
  // at 4 and yields no rows.
  for (std::size_t i = static_cast<std::size_t>(std::min<std::uint64_t>(plan.offset, entries.size()));
       i < entries.size(); ++i) {
    rows.push_back(std::move(entries[i].row));
  }
  entries.clear();

  return project_ordered_rows(std::move(rows), table, select, cancel);
}

Result<QueryResult, SqlError> project_ordered_rows(std::vector<Row> rows, const TableSchema& table,
                                                   const frontend::SelectStmt& select, const CancelFlag* cancel) {
  // The pipeline with nothing left to filter, order or cut.
  frontend::SelectStmt projection;
  // Only these three fields are copied. If OFFSET came along it would cut twice: LIMIT 3 OFFSET 2
  // delivers three rows here, and a second skip would leave one.
  projection.columns = select.columns;
  projection.from = select.from;
  projection.from_alias = select.from_alias;
  return run_select_pipeline(std::move(rows), table.columns, projection, cancel);
}

}  // namespace orvanta::sql::select
