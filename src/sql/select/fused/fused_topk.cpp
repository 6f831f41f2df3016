// The top-k scan, the DISTINCT column scan, and the choice among the fused
// roads.
#include <algorithm>

#include "common/stable_sort.h"
#include "common/storage_error.h"
#include "sql/catalog/stored_row.h"
#include "sql/eval/eval_expr_services.h"
#include "sql/rows/column_map.h"
#include "sql/rows/row_encoding.h"
#include "sql/rows/table_schema.h"
#include "sql/select/fused/fused_chunks.h"
#include "sql/select/fused/fused_scans.h"
#include "sql/select/fused/fused_select.h"
#include "sql/select/output_columns.h"
#include "sql/select/post_scan_pipeline.h"
#include "sql/select/result_projection.h"
#include "sql/rows/row_heap_bytes.h"
#include "sql/select/row_set.h"
#include "sql/select/spill/statement_memory.h"
#include "sql/select/window/row_window.h"
#include "sql/select/select_context.h"
#include "sql/select/spill/statement_memory.h"

namespace orvanta::sql::select {

namespace {

using frontend::SelectStmt;
using plan::EntryBytes;


// One candidate of the bounded heap: its sort values, its place in scan
// order, and the entry's bytes, decoded only if it survives.
struct Candidate {
  Row sort;
  std::uint64_t arrival = 0;
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> value;
};

// Max-heap by (sort values, arrival) under the general road's ordering, so
// that of rows tying at the cut-off the ones met first stay, as the general
// road's stable sort keeps them.
class CandidateHeap {
 public:
  explicit CandidateHeap(const TopkPlan& plan) : plan_(plan), scratch_(plan.places.size()) {}
  // Room for one entry's sort values, reused entry after entry.
  Row& scratch() { return scratch_; }

  int compare_sort(std::span<const Value> a, std::span<const Value> b) const {
    return compare_order_by(a, b, plan_.directions, plan_.collations);
  }
  bool before(const Candidate& a, const Candidate& b) const {
    const int c = compare_sort(a.sort, b.sort);
    return c != 0 ? c < 0 : a.arrival < b.arrival;
  }
  // A new entry (arriving after all held) enters only when its values order
  // strictly before the worst held one's.
  bool admits(std::span<const Value> v) const {
    return items_.size() < plan_.keep || compare_sort(v, items_.front().sort) < 0;
  }
  bool full() const { return items_.size() >= plan_.keep; }
  // The worst held entry's sort values (the heap is full).
  std::span<const Value> worst() const { return items_.front().sort; }
  // Sort value `i` against the worst held one's, under that column's order.
  int compare_to_worst(std::size_t i, const Value& v) const {
    return compare_order_by(std::span<const Value>(&v, 1), std::span<const Value>(&items_.front().sort[i], 1),
                            std::span<const sql::OrderByItem>(&plan_.directions[i], 1),
                            std::span<const std::optional<Collation>>(&plan_.collations[i], 1));
  }
  void offer(Candidate c) {
    if (items_.size() < plan_.keep) {
      items_.push_back(std::move(c));
      sift_up(items_.size() - 1);
      return;
    }
    items_.front() = std::move(c);
    sift_down(0);
  }
  std::vector<Candidate> take() { return std::move(items_); }

 private:
  void sift_up(std::size_t i) {
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (!before(items_[parent], items_[i])) return;
      std::swap(items_[parent], items_[i]);
      i = parent;
    }
  }
  void sift_down(std::size_t i) {
    const std::size_t n = items_.size();
    for (;;) {
      std::size_t worst = i;
      for (std::size_t c = 2 * i + 1; c <= 2 * i + 2 && c < n; ++c) {
        if (before(items_[worst], items_[c])) worst = c;
      }
      if (worst == i) return;
      std::swap(items_[i], items_[worst]);
      i = worst;
    }
  }

  const TopkPlan& plan_;
  Row scratch_;
  std::vector<Candidate> items_;
};

// Whether an entry's first sort column, a TEXT compared bytewise, orders
// after the worst held entry's straight from the stored cell (no value
// made); false whenever that cannot be told so.
bool rejects_unread(const TopkPlan& plan, const Value& worst, EntryBytes v) {
  const PredicatePlace& place = plan.places[0];
  const bool binary = !plan.collations[0] || *plan.collations[0] == Collation::Binary;
  if (place.kind != PredicateColumn::Stored || !binary || !worst.is(TypeTag::Text)) return false;
  const SlotCell located = locate_slot_cell(v, place.slot);
  constexpr std::uint8_t kTextCode = 2;
  if (!located.cell || located.cell->code != kTextCode) return false;
  const std::string_view text(reinterpret_cast<const char*>(v.data() + located.cell->payload_offset),
                              located.cell->payload_size);
  const int c = text.compare(worst.as_text());
  return plan.directions[0].descending ? c < 0 : c > 0;
}

constexpr std::size_t kTopkChunkLeaves = 128;

// Offers one entry to the heap when it passes the WHERE clause and orders
// before the worst one held; its bytes are copied only then.
Result<void, SqlError> consider(const TopkPlan& plan, CandidateHeap& heap, EntryBytes k, EntryBytes v,
                                std::uint64_t arrival) {
  if (plan.predicate && !ORV_TRY(test_scan_predicate(*plan.predicate, k, v))) return {};
  if (heap.full() && rejects_unread(plan, heap.worst()[0], v)) return {};
  Row& sort = heap.scratch();
  // Against a full heap the columns are read one by one while they tie with
  // the worst held entry's: the first that orders after it rejects the
  // entry unread further, and a tie on every column rejects it too (it
  // arrived later).
  bool before = !heap.full();
  for (std::size_t i = 0; i < plan.places.size(); ++i) {
    sort[i] = ORV_TRY(read_column(plan.places[i], k, v));
    if (before) continue;
    const int c = heap.compare_to_worst(i, sort[i]);
    if (c > 0) return {};
    before = c < 0;
  }
  if (!before) return {};
  heap.offer(Candidate{sort, arrival, {k.begin(), k.end()}, {v.begin(), v.end()}});
  return {};
}

}  // namespace

PipelineInput fused_pipeline_input(const TableSchema& table, const SelectStmt& select, const CancelFlag* cancel) {
  return columns_pipeline_input(table.columns, select, cancel, true);
}

Result<QueryResult, SqlError> topk_scan(plan::EntrySource& source, const TableSchema& table, const SelectStmt& select,
                                        const TopkPlan& plan, const CancelFlag* cancel) {
  if (scan_stopped(source, cancel)) return std::unexpected(scan_interrupted());
  const ColumnEvalContext ctx{eval::EvalExprServices::instance(), cancel};
  std::vector<Row> rows;
  std::size_t seen = 0;
  auto poll = [&]() -> Result<void, SqlError> {
    if (poll_due(seen++) && is_cancelled(cancel)) return std::unexpected(scan_interrupted());
    return {};
  };
  if (plan.keep > 0 && plan.key_order) {
    // Entries come in sort order: the first matches are the answer.
    ORV_CHECK(source.walk_with(table.name, {}, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
      ORV_CHECK(poll());
      if (plan.predicate && !ORV_TRY(test_scan_predicate(*plan.predicate, k, v))) return true;
      rows.push_back(ORV_TRY(catalog::decode_table_row(table, k, v, ctx)));
      return rows.size() < plan.keep;
    }));
  } else if (plan.keep > 0 && plan.index_walk &&
             ORV_TRY(walk_index_in_order(source, table, plan, *plan.index_walk, rows, cancel))) {
    // The index met the rows in sort order: the first matches are the answer.
  } else if (plan.keep > 0) {
    std::optional<std::vector<PageId>> leaves;
    auto* read = dynamic_cast<plan::ReadSource*>(&source);
    if (read != nullptr) leaves = ORV_TRY(parallel_leaves(read->txn(), table));
    CandidateHeap heap(plan);
    if (leaves) {
      // Each chunk keeps its best; those offered again in scan order leave
      // the best of all, ties going to the entries met first as on one
      // thread.
      auto results = run_chunks<std::vector<Candidate>>(
          read->txn(), cancel, *leaves,
          [&](ChunkScan& scan, std::span<const PageId> run) -> Result<std::vector<Candidate>, SqlError> {
            CandidateHeap best(plan);
            std::uint64_t at = 0;
            ORV_CHECK(walk_chunk(scan, run, [&](EntryBytes k, EntryBytes v) -> Result<void, SqlError> {
              ORV_CHECK(consider(plan, best, k, v, at++));
              return {};
            }));
            std::vector<Candidate> kept = best.take();
            stable_sort(kept, [](const Candidate& a, const Candidate& b) { return a.arrival < b.arrival; });
            return kept;
          },
          // Each chunk's heap starts empty and admits often until it holds
          // good rows: fewer, longer chunks admit less in all.
          kTopkChunkLeaves);
      std::uint64_t arrival = 0;
      for (auto& r : results) {
        if (!r) return std::unexpected(std::move(r.error()));
        for (Candidate& c : *r) {
          c.arrival = arrival++;
          if (heap.admits(c.sort)) heap.offer(std::move(c));
        }
      }
    } else {
      std::uint64_t arrival = 0;
      ORV_CHECK(source.walk_with(table.name, {}, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
        ORV_CHECK(poll());
        ORV_CHECK(consider(plan, heap, k, v, arrival++));
        return true;
      }));
    }
    // The survivors in scan order: the general road's sort then sees them
    // as it would have seen them among all rows.
    std::vector<Candidate> kept = heap.take();
    if (is_cancelled(cancel)) return std::unexpected(scan_interrupted());
    stable_sort(kept, [](const Candidate& a, const Candidate& b) { return a.arrival < b.arrival; });
    rows.reserve(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (poll_due(i) && is_cancelled(cancel)) return std::unexpected(scan_interrupted());
      rows.push_back(ORV_TRY(catalog::decode_table_row(table, kept[i].key, kept[i].value, ctx)));
    }
  }
  if (scan_stopped(source, cancel)) return std::unexpected(scan_interrupted());
  return run_select_pipeline(std::move(rows), fused_pipeline_input(table, select, cancel));
}

Result<std::optional<QueryResult>, SqlError> select_distinct_columns(plan::EntrySource& source,
                                                                     const TableSchema& table,
                                                                     const SelectStmt& select,
                                                                     const CancelFlag* cancel) {
  using None = std::optional<QueryResult>;
  if (!fused_scans_enabled() || !select.distinct || select.where_clause || select.having ||
      !select.group_by.empty() || !select.order_by.empty() || !select.joins.empty() || select.columns.empty()) {
    return None();
  }
  std::vector<PredicatePlace> places;
  std::vector<std::size_t> positions;
  for (const frontend::SelectItem& item : select.columns) {
    const auto* e = item.expression();
    const auto* c = e != nullptr ? e->expr.as<Expr::Column>() : nullptr;
    if (c == nullptr) return None();
    const auto position = table.column_map().resolve(c->name);
    if (!position || *position >= table.columns.size()) return None();
    const TableColumn& col = table.columns[*position];
    if (col.generated_kind == GeneratedKind::Virtual) return None();
    auto place = place_column(col, table);
    if (!place) return None();
    places.push_back(std::move(*place));
    positions.push_back(*position);
  }
  if (scan_stopped(source, cancel)) return std::unexpected(scan_interrupted());
  QueryResult out;
  std::size_t seen = 0;
  if (auto indexed = ORV_TRY(distinct_rows_from_index(source, table, positions, cancel))) {
    out.rows = std::move(*indexed);
    seen = out.rows.size();
  } else {
    const std::vector<TableColumn> outputs = describe_select_output(select.columns, table.columns);
    std::vector<Collation> collations;
    for (const TableColumn& c : outputs) collations.push_back(c.collation);
    RowSet set(std::move(collations), 0);
    Row row(places.size());
    // The set and the result each hold a copy of every distinct row; past
    // the statement's budget the general road answers, spilling.
    const std::size_t budget = statement_memory_budget();
    std::uint64_t held = 0;
    ORV_CHECK(source.walk_with(table.name, {}, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
      if (poll_due(seen++) && is_cancelled(cancel)) return std::unexpected(scan_interrupted());
      for (std::size_t i = 0; i < places.size(); ++i) row[i] = ORV_TRY(read_column(places[i], k, v));
      if (!set.insert(row)) return true;
      out.rows.push_back(row);
      held += 2 * row_bytes(row);
      return held <= budget;
    }));
    if (held > budget) return None();
  }
  if (scan_stopped(source, cancel)) return std::unexpected(scan_interrupted());
  const PipelineInput input = fused_pipeline_input(table, select, cancel);
  if (seen == 0) ORV_CHECK(check_names_without_rows(input));
  const RowWindow window = ORV_TRY(eval_row_window(select, input.context));
  window.apply(out.rows);
  out.columns = projection_names(table.columns, select.columns);
  return std::optional<QueryResult>(std::move(out));
}

plan::SelectShapeKind fused_select_shape(const SelectStmt& select, const TableSchema& table) {
  if (auto aggregate = plan_stream_aggregate(select, table)) {
    if (!select.where_clause && extreme_indexes(table, *aggregate)) return plan::SelectShapeKind::IndexExtremes;
    return plan::SelectShapeKind::StreamAggregate;
  }
  if (plan_stream_group_by(select, table)) return plan::SelectShapeKind::StreamGroupBy;
  if (auto topk = plan_topk_scan(select, table)) {
    return topk->index_walk ? plan::SelectShapeKind::OrderedIndexWalk : plan::SelectShapeKind::TopkScan;
  }
  return plan::SelectShapeKind::Plain;
}

Result<std::optional<QueryResult>, SqlError> run_fused_select(plan::EntrySource& source, const TableSchema& table,
                                                              const SelectStmt& select, const CancelFlag* cancel,
                                                              bool allow_inverted, bool* groups_over_budget) {
  using Some = std::optional<QueryResult>;
  if (auto aggregate = plan_stream_aggregate(select, table)) {
    return Some(ORV_TRY(fused_aggregate_scan(source, table, select, *aggregate, cancel, allow_inverted)));
  }
  if (auto grouped = plan_stream_group_by(select, table)) {
    Some answer = ORV_TRY(stream_group_by_scan(source, table, select, *grouped, cancel, statement_memory_budget()));
    if (!answer && groups_over_budget != nullptr) *groups_over_budget = true;
    return answer;
  }
  if (auto topk = plan_topk_scan(select, table)) return Some(ORV_TRY(topk_scan(source, table, select, *topk, cancel)));
  return select_distinct_columns(source, table, select, cancel);
}

}  // namespace orvanta::sql::select
