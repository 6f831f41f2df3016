#include "sql/select/vector/ann_topk_scan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>

#include "ann/filter.h"
#include "common/storage_error.h"
#include "core/background_builds.h"
#include "core/extension_registry.h"
#include "sql/eval/eval_expr_services.h"
#include "sql/frontend/query.h"
#include "sql/rows/decode_plan.h"
#include "sql/plan/row_filter.h"
#include "sql/plan/sort_limit.h"
#include "sql/rows/key_encoding.h"
#include "sql/select/vector/ann_background_build.h"
#include "sql/select/vector/ann_cache.h"
#include "sql/select/vector/ann_exact_copy.h"
#include "sql/select/vector/ann_index_build.h"
#include "sql/select/vector/ann_segment_loader.h"
#include "sql/select/vector/vector_topk_scan.h"
#include "txn/read_txn.h"

namespace orvanta::sql::select {

namespace {

thread_local AnnTopkTrace* current_trace = nullptr;

constexpr std::uint64_t kTailBudgetRows = 2048;
// Scored rows gathered before the worst are dropped (at least twice the
// rows the query keeps).
constexpr std::size_t kKeptRows = 1024;

SqlError scan_interrupted() { return SqlError(StorageError::Interrupted{}); }

struct Candidate {
  double distance = 0;
  std::int64_t row_id = 0;
  Row row;
};

bool candidate_before(const Candidate& a, const Candidate& b) noexcept {
  return ann_rank_before(a.distance, a.row_id, b.distance, b.row_id);
}

// Whether the run of equal distances at the answer's edge (the `target`-th
// hit) may go on past a full pass's hits: it reaches their last one, and
// holds more than that hit. The index cuts such a run at its own order of
// points, the exact road at the smallest row ids, so the pass is widened
// until the run ends inside its hits.
bool run_crosses_the_edge(std::span<const vector::AnnHit> hits, std::uint64_t asked,
                          std::uint64_t target) noexcept {
  if (hits.size() != asked || hits.size() < 2 || target == 0) return false;
  const std::size_t edge = static_cast<std::size_t>(std::min<std::uint64_t>(target, hits.size()) - 1);
  const float last = hits.back().distance;
  return last == hits[edge].distance && last == hits[hits.size() - 2].distance;
}

// The hits in the exact road's order (ann_rank_before): equal distances by
// ascending row id (the index gives them in its own order of points).
void order_runs_by_row_id(std::vector<vector::AnnHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const vector::AnnHit& a, const vector::AnnHit& b) {
    return ann_rank_before(a.distance, std::bit_cast<std::int64_t>(a.row_id), b.distance,
                           std::bit_cast<std::int64_t>(b.row_id));
  });
}

KeyBuffer row_key(std::int64_t id) {
  KeyBuffer key;
  encode_key_integer(4, id, key);  // the INTEGER code byte
  return key;
}

// The row's filter-column values fall in every constraint's admitted set.
Result<bool, SqlError> admitted(const plan::AnnTopkPlan& plan, const TableSchema& table, const Row& row) {
  for (const plan::AnnFilterSet& set : plan.constraints) {
    const std::size_t column = plan.filter_columns[set.position];
    KeyBuffer key;
    ORV_CHECK(encode_index_key_value(row[column], table.columns[column].collation, key));
    if (!set.keys.contains(std::string(key.begin(), key.end()))) return false;
  }
  return true;
}

// The attribute filter in index codes; none when some constraint admits no
// code the index knows (no indexed row can match).
std::optional<std::vector<ann::FilterCondition>> index_conditions(const plan::AnnTopkPlan& plan,
                                                                  const SqlAnnCacheEntry& entry) {
  std::vector<ann::FilterCondition> conditions;
  for (const plan::AnnFilterSet& set : plan.constraints) {
    ann::FilterCondition condition;
    condition.attribute = set.position;
    const FilterDictionary& dictionary = entry.dictionaries[set.position];
    for (const std::string& key : set.keys) {
      if (auto it = dictionary.find(key); it != dictionary.end()) condition.values.push_back(it->second);
    }
    if (condition.values.empty()) return std::nullopt;
    conditions.push_back(std::move(condition));
  }
  return ann::Filter::make(std::move(conditions)).conditions();
}

// The columns the rows must carry: those the select list reads, the vector
// and filter columns (for appended rows); none (every column) for a
// wildcard. The residual filter's own columns are the RowFilter's concern.
std::optional<std::vector<std::size_t>> needed_columns(const frontend::SelectStmt& select, const TableSchema& table,
                                                       const plan::AnnTopkPlan& plan) {
  std::vector<std::size_t> out{plan.column};
  out.insert(out.end(), plan.filter_columns.begin(), plan.filter_columns.end());
  for (const frontend::SelectItem& item : select.columns) {
    const auto* e = item.expression();
    if (e == nullptr) return std::nullopt;
    for (const std::size_t p : collect_sorted_positions(e->expr, table.columns, eval::EvalExprServices::instance())) {
      out.push_back(p);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The select list reads no column but the key: a row of the index then
// needs no fetch when the table is the one the index was built from.
bool reads_only_key(const frontend::SelectStmt& select, const TableSchema& table, const plan::AnnTopkPlan& plan) {
  if (plan.residual || table.primary_key.size() != 1) return false;
  for (const frontend::SelectItem& item : select.columns) {
    const auto* e = item.expression();
    if (e == nullptr) return false;
    for (const std::size_t p : collect_sorted_positions(e->expr, table.columns, eval::EvalExprServices::instance())) {
      if (p != table.primary_key[0]) return false;
    }
  }
  return true;
}

// The select list is the INTEGER key column alone, written bare: each answer
// row is then the key's value, which is the candidate's row id, and no row
// needs building or projecting.
bool selects_key_alone(const frontend::SelectStmt& select, const TableSchema& table) {
  if (select.columns.size() != 1 || table.primary_key.size() != 1) return false;
  const auto* e = select.columns[0].expression();
  if (e == nullptr || !(e->expr.is<Expr::Column>() || e->expr.is<Expr::QualifiedColumn>()))
    return false;
  const std::size_t key = table.primary_key[0];
  if (table.columns[key].data_type.tag() != TypeTag::Integer) return false;
  const std::vector<std::size_t> read =
      collect_sorted_positions(e->expr, table.columns, eval::EvalExprServices::instance());
  return read.size() == 1 && read[0] == key;
}

class Scan {
 public:
  Scan(plan::EntrySource& source, const TableSchema& table, const plan::AnnTopkPlan& plan,
       const plan::RowFilter& rows, const CancelFlag* cancel)
      : source_(source), table_(table), plan_(plan), rows_(rows), cancel_(cancel) {
    target_ = plan.limit > std::numeric_limits<std::uint64_t>::max() - plan.offset
                  ? std::numeric_limits<std::uint64_t>::max()
                  : std::max<std::uint64_t>(1, plan.limit + plan.offset);
  }

  Result<void, SqlError> check_cancel() const {
    if (is_cancelled(cancel_) || source_.interrupted()) return std::unexpected(scan_interrupted());
    return {};
  }

  // The index's candidates that still exist and pass the residual filter.
  // `gone` (ascending) are the indexed rows deleted since the index was
  // made: they are passed over, and the first pass asks for as many more
  // (up to twice the rows wanted; the widening passes find the rest).
  // With `key_rows` (the select list reads the key alone and every other
  // indexed row is in the table unchanged) the rows are made from the ids
  // without a fetch; with `no_rows` too (the answer is made from the ids)
  // they are left empty.
  Result<void, SqlError> search(const SqlAnnCacheEntry& entry, bool key_rows, bool no_rows,
                                std::span<const std::int64_t> gone) {
    const auto conditions = index_conditions(plan_, entry);
    if (!conditions) return {};
    const std::uint64_t n = std::max<std::uint64_t>(1, entry.index.row_ids().size());
    const std::uint64_t width = entry.index.index().params.beam_width;
    const std::uint64_t more = std::min<std::uint64_t>(gone.size(), target_);
    const std::uint64_t first = target_ > UINT64_MAX - more ? UINT64_MAX : target_ + more;
    for (std::uint64_t e = first;;) {
      ORV_CHECK(check_cancel());
      const std::uint64_t k = std::min(n, e);
      if (current_trace != nullptr) current_trace->searches.push_back(k);
      auto hits = entry.index.search(plan_.query, k, std::max(4 * k, width), *conditions);
      if (!hits) return std::unexpected(invalid_value("ANN search failed: " + hits.error().display()));
      // The answer's edge lies as many hits further as there are gone ones
      // before it.
      std::uint64_t gone_hits = 0;
      if (!gone.empty())
        for (const vector::AnnHit& hit : *hits)
          gone_hits += std::binary_search(gone.begin(), gone.end(), std::bit_cast<std::int64_t>(hit.row_id));
      if (k < n && run_crosses_the_edge(*hits, k, target_ + gone_hits)) {
        e = 2 * k;
        continue;
      }
      order_runs_by_row_id(*hits);
      candidates_.clear();
      std::vector<ExactHit> ranked;
      ranked.reserve(hits->size());
      for (const vector::AnnHit& hit : *hits) {
        const auto id = std::bit_cast<std::int64_t>(hit.row_id);
        if (!std::binary_search(gone.begin(), gone.end(), id))
          ranked.push_back({static_cast<double>(hit.distance), id});
      }
      ORV_CHECK(take_ranked(ranked, key_rows, no_rows));
      if (e < n && candidates_.size() < target_ && hits->size() == k) {
        e = 2 * k;
        continue;
      }
      return {};
    }
  }

  // The answer from ranked rows of either road: the rows made from their
  // ids (see search) or fetched.
  Result<void, SqlError> take_ranked(std::span<const ExactHit> hits, bool key_rows, bool no_rows) {
    if (!key_rows) return fetch_hits(hits);
    for (const ExactHit& hit : hits) {
      if (candidates_.size() >= target_) break;
      ORV_CHECK(check_cancel());
      Row row;
      if (!no_rows) {
        row.resize(table_.columns.size());
        row[table_.primary_key[0]] = Value::integer(hit.row_id);
      }
      candidates_.push_back({hit.distance, hit.row_id, std::move(row)});
    }
    return {};
  }

  // Reads the hits' rows until `target_` of them pass the filter, exactly the
  // rows a fetch in hit order would read. Each block (as many hits as
  // candidates are still wanted, all of which a fetch in hit order would
  // read) is fetched in key order, so hits that share a leaf page read it
  // once, not once per hit; the block's rows are kept in hit order. Only
  // these reads charge the query's read budget, on either road.
  Result<void, SqlError> fetch_hits(std::span<const ExactHit> hits) {
    std::vector<std::size_t> block;
    std::vector<std::optional<Row>> rows;
    for (std::size_t next = 0; next < hits.size() && candidates_.size() < target_;) {
      const std::size_t wanted = static_cast<std::size_t>(
          std::min<std::uint64_t>(target_ - candidates_.size(), hits.size() - next));
      block.resize(wanted);
      std::iota(block.begin(), block.end(), next);
      std::sort(block.begin(), block.end(),
                [&](std::size_t a, std::size_t b) { return hits[a].row_id < hits[b].row_id; });
      rows.assign(wanted, std::nullopt);
      for (const std::size_t at : block) {
        ORV_CHECK(check_cancel());
        const KeyBuffer key = row_key(hits[at].row_id);
        if (current_trace != nullptr) ++current_trace->fetches;
        std::optional<Row>& row = rows[at - next];
        ORV_CHECK(source_.get_visit(table_.name, key, [&](plan::EntryBytes k2, plan::EntryBytes v) -> Result<bool, SqlError> {
          row = ORV_TRY(rows_.apply(k2, v));
          return true;
        }));
      }
      for (std::size_t i = 0; i < wanted; ++i) {
        if (!rows[i]) continue;
        const ExactHit& hit = hits[next + i];
        candidates_.push_back({hit.distance, hit.row_id, std::move(*rows[i])});
      }
      next += wanted;
    }
    return {};
  }

  // Scores the rows above the index's highest row id exactly; false when the
  // budget stopped the walk.
  Result<bool, SqlError> tail(const SqlAnnCacheEntry& entry, bool budget) {
    const std::int64_t max = entry.max_row_id();
    // A negative highest id (the index orders ids unsigned, so it holds only
    // negative keys) means every append made the entry stale: nothing lies
    // beyond it.
    if (max < 0 || max == std::numeric_limits<std::int64_t>::max()) return true;
    const KeyBuffer start = row_key(max + 1);
    return score_rows(start, budget ? std::optional<std::uint64_t>(entry.index.row_ids().size()) : std::nullopt);
  }

  // The exact answer without an index: every row scored.
  Result<void, SqlError> exact() {
    if (current_trace != nullptr) ++current_trace->exact_scans;
    candidates_.clear();
    ORV_CHECK(score_rows({}, std::nullopt));
    return {};
  }

  // The same answer from a copy of the snapshot's table: the ranked rows are
  // taken best first, a stretch as long as the candidates still wanted,
  // until `target_` pass the filter; `gone` as in search. With `key_rows`
  // (see search) no row is read.
  Result<void, SqlError> exact_from(const AnnExactCopy& copy, bool key_rows, bool no_rows,
                                    std::span<const std::int64_t> gone) {
    if (current_trace != nullptr) {
      ++current_trace->exact_scans;
      ++current_trace->copy_scans;
    }
    candidates_.clear();
    ExactRanking ranking = ORV_TRY(ExactRanking::rank(copy, plan_, cancel_));
    while (candidates_.size() < target_) {
      ORV_CHECK(check_cancel());
      const std::span<const ExactHit> hits =
          ranking.next(static_cast<std::size_t>(std::min<std::uint64_t>(target_ - candidates_.size(), SIZE_MAX)));
      if (hits.empty()) break;
      if (gone.empty()) {
        ORV_CHECK(take_ranked(hits, key_rows, no_rows));
        continue;
      }
      std::vector<ExactHit> kept;
      kept.reserve(hits.size());
      for (const ExactHit& hit : hits)
        if (!std::binary_search(gone.begin(), gone.end(), hit.row_id)) kept.push_back(hit);
      ORV_CHECK(take_ranked(kept, key_rows, no_rows));
    }
    return {};
  }

  // With exact_from's candidates of a copy of an earlier state: the rows
  // appended above the copy's since, scored exactly and merged in; false
  // when more lie there than an index of the copy's size may leave to its
  // tail (a new copy then answers).
  Result<bool, SqlError> appended_to(const AnnExactCopy& copy) {
    return score_rows(row_key(copy.row_ids.back() + 1), copy.row_ids.size());
  }

  std::vector<Candidate>& candidates() noexcept { return candidates_; }

 private:
  // Scores the rows from `start` on exactly, keeping the best target_ of
  // everything gathered; with `points`, false once the tail budget of an
  // index of that many points is spent.
  Result<bool, SqlError> score_rows(const KeyBuffer& start, std::optional<std::uint64_t> points) {
    std::uint64_t visited = 0;
    bool overflow = false;
    ORV_CHECK(source_.walk_with(table_.name, start, [&](plan::EntryBytes key, plan::EntryBytes value) -> Result<bool, SqlError> {
      ++visited;
      if (points && ann_tail_budget_exceeded(visited, *points)) {
        overflow = true;
        return false;
      }
      ORV_CHECK(check_cancel());
      auto row = ORV_TRY(rows_.apply(key, value));
      if (!row || !ORV_TRY(admitted(plan_, table_, *row))) return true;
      const Value& v = (*row)[plan_.column];
      if (v.is_null()) return true;
      if (!v.is(TypeTag::Vector)) return std::unexpected(invalid_value("ANN column produced non-vector value"));
      const auto distance = ann_exact_distance(plan_.query, v.as_vector(), plan_.metric);
      if (!distance) return true;
      const std::int64_t id = ORV_TRY(ann_row_id(key));
      candidates_.push_back({*distance, id, std::move(*row)});
      if (candidates_.size() >= 2 * target_ && candidates_.size() >= kKeptRows) keep_best();
      return true;
    }));
    if (current_trace != nullptr) current_trace->tail_rows = visited;
    return !overflow;
  }

  // Drops all but the best target_ candidates (the final sort orders them).
  void keep_best() {
    std::nth_element(candidates_.begin(), candidates_.begin() + static_cast<std::ptrdiff_t>(target_),
                     candidates_.end(), candidate_before);
    candidates_.resize(target_);
  }

  plan::EntrySource& source_;
  const TableSchema& table_;
  const plan::AnnTopkPlan& plan_;
  const plan::RowFilter& rows_;
  const CancelFlag* cancel_;
  std::uint64_t target_ = 1;
  std::vector<Candidate> candidates_;
};

}  // namespace

ScopedAnnTopkTrace::ScopedAnnTopkTrace(AnnTopkTrace& trace) noexcept : previous_(current_trace) {
  current_trace = &trace;
}
ScopedAnnTopkTrace::~ScopedAnnTopkTrace() { current_trace = previous_; }

bool ann_tail_budget_exceeded(std::uint64_t visited, std::uint64_t point_count) noexcept {
  return visited > kTailBudgetRows || visited > point_count / 4;
}

std::optional<double> ann_exact_distance(std::span<const float> q, std::span<const float> v,
                                         std::uint8_t metric) noexcept {
  const std::size_t n = std::min(q.size(), v.size());
  double dot = 0, sq = 0, sv = 0, l2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = q[i], b = v[i];
    const double d = a - b;
    l2 += d * d;
    dot += a * b;
    sq += a * a;
    sv += b * b;
  }
  switch (metric) {
    case 0: return std::sqrt(l2);
    case 1: return -dot;
    default: {
      const double w = std::sqrt(sv) * std::sqrt(sq);
      if (w == 0) return std::nullopt;
      return 1 - dot / w;
    }
  }
}

Result<QueryResult, SqlError> ann_topk_scan(plan::EntrySource& source, ReadTxn& txn,
                                            const std::shared_ptr<ExtensionRegistry>& registry,
                                            const TableSchema& table, const frontend::SelectStmt& select,
                                            const plan::AnnTopkPlan& plan, const CancelFlag* cancel) {
  SqlAnnIndexSpec spec;
  spec.filter_columns = plan.filter_columns;
  spec.vector_column = plan.column;
  spec.dimension = plan.dimension;
  spec.metric = plan.metric;
  const SqlAnnConfig config = sql_ann_build_config(spec, table);
  const std::string key = ann_cache_key(table.name, plan.column, plan.metric);
  // A snapshot that sees uncommitted tables neither reads nor fills the cache.
  ExtensionRegistry* cache = txn.overlay ? nullptr : registry.get();
  const std::uint64_t generation = txn.overlay ? std::numeric_limits<std::uint64_t>::max() : txn.generation();

  const Expr* residual = plan.residual ? &*plan.residual : nullptr;
  const auto columns = needed_columns(select, table, plan);
  std::optional<std::span<const std::size_t>> decoded;
  if (columns) decoded = std::span<const std::size_t>(*columns);
  const plan::RowFilter rows = ORV_TRY(plan::RowFilter::prepare(table, residual, decoded, cancel));
  Scan scan(source, table, plan, rows, cancel);
  const bool key_only = !txn.overlay && reads_only_key(select, table, plan);
  const bool key_alone = key_only && selects_key_alone(select, table);
  // With the engine's background builds no query waits for an index build:
  // a missing or stale index is built beside it and the query is answered
  // exactly meanwhile. Without them (a registry of no engine) the query
  // builds the index itself.
  const std::shared_ptr<BackgroundBuilds> builds = cache != nullptr ? background_builds_of(*cache) : nullptr;
  bool exact = false;
  for (int attempt = 0; attempt < 2 && !exact; ++attempt) {
    if (current_trace != nullptr) ++current_trace->attempts;
    if (attempt > 0 && cache != nullptr) remove_ann_cache(*cache, key);
    SharedAnnEntry entry;
    if (cache != nullptr) entry = ORV_TRY(lookup_ann_cache(*cache, key, table.name, config, generation));
    // A cached entry is fresh by the commit bookkeeping: only appends above
    // its rows committed since it was made, so every row it holds is in the
    // snapshot, unchanged.
    const bool looked_up = entry != nullptr;
    if (entry == nullptr) {
      if (current_trace != nullptr) ++current_trace->builds;
      AnnLoadRequest request{source, txn, table, spec, generation, cancel};
      if (builds != nullptr && builds->busy(key)) {
        // Being built: the query that started the build found the persisted
        // segment missing or wanting.
        exact = true;
        break;
      }
      if (builds != nullptr) {
        PersistedAnnLoad loaded = ORV_TRY(load_persisted_sql_ann(request));
        if (loaded.entry == nullptr) {
          start_sql_ann_build(*builds, registry, txn, table, spec, key, std::move(loaded.refusal));
          exact = true;
          break;
        }
        entry = std::move(loaded.entry);
      } else {
        entry = ORV_TRY(load_sql_ann_segment(request));
      }
      if (entry != nullptr && cache != nullptr) {
        entry = ORV_TRY(publish_ann_cache(*cache, key, table.name, std::move(entry)));
      }
    }
    ORV_CHECK(scan.check_cancel());
    scan.candidates().clear();
    if (entry == nullptr) break;  // no row has a vector
    // The rows deleted since the entry was made are passed over; every
    // other row of a cached entry is in the snapshot unchanged.
    const std::vector<std::int64_t> gone =
        cache != nullptr ? ann_deleted_rows(*cache, table.name, entry->generation, generation)
                         : std::vector<std::int64_t>{};
    bool key_rows = false;
    if (key_only && (looked_up || entry->table_stamp))
      key_rows = looked_up || ORV_TRY(read_table_root_stamp(txn, table.name)) == entry->table_stamp;
    ORV_CHECK(scan.search(*entry, key_rows, key_alone, gone));
    if (ORV_TRY(scan.tail(*entry, attempt == 0 || builds != nullptr))) break;
    scan.candidates().clear();
    if (builds != nullptr) {
      start_sql_ann_build(*builds, registry, txn, table, spec, key, std::nullopt);
      exact = true;
    }
  }
  if (exact) {
    // A snapshot of committed tables may rank a kept copy of the table.
    SharedExactCopy copy;
    std::optional<TableStamp> stamp;
    const auto make_copy = [&]() -> Result<void, SqlError> {
      if (current_trace != nullptr) ++current_trace->copies_made;
      copy = ORV_TRY(make_ann_exact_copy(*cache, key, source, txn, table, spec, config, *stamp, cancel));
      return {};
    };
    bool appended = false;
    if (cache != nullptr && ann_exact_copy_enabled()) {
      stamp = ORV_TRY(read_table_root_stamp(txn, table.name));
      if (stamp) copy = cached_ann_exact_copy(*cache, key, *stamp, config);
      if (stamp && copy == nullptr) {
        // A copy of an earlier state with only appends above it since: the
        // appended rows are walked, as on the index road.
        copy = appended_ann_exact_copy(*cache, key, table.name, config, generation);
        appended = copy != nullptr;
      }
      if (stamp && copy == nullptr) ORV_CHECK(make_copy());
    }
    if (copy != nullptr) {
      // Rows of the copy are in the snapshot unchanged but for those deleted
      // since an earlier state's copy was read, which are passed over, so a
      // key-only list needs no fetch on either kind of copy.
      const std::vector<std::int64_t> gone =
          appended ? ann_deleted_rows(*cache, table.name, copy->generation, generation) : std::vector<std::int64_t>{};
      ORV_CHECK(scan.exact_from(*copy, key_only, key_alone, gone));
      if (appended && !ORV_TRY(scan.appended_to(*copy))) {
        ORV_CHECK(make_copy());
        if (copy != nullptr) ORV_CHECK(scan.exact_from(*copy, key_only, key_alone, {}));
      }
      if (copy == nullptr) ORV_CHECK(scan.exact());
    } else {
      ORV_CHECK(scan.exact());
    }
  }

  std::vector<Candidate>& candidates = scan.candidates();
  ORV_CHECK(plan::sort_interruptible(candidates, candidate_before, cancel));
  const auto first = static_cast<std::size_t>(std::min<std::uint64_t>(plan.offset, candidates.size()));
  const auto last = static_cast<std::size_t>(
      first + std::min<std::uint64_t>(candidates.size() - first, plan.limit));
  if (key_alone) {
    // The pipeline over no rows names the column as it would over the rows.
    QueryResult answer = ORV_TRY(project_ordered_rows({}, table, select, cancel));
    answer.rows.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) answer.rows.push_back(Row{Value::integer(candidates[i].row_id)});
    candidates.clear();
    return answer;
  }
  std::vector<Row> out;
  for (std::size_t i = first; i < last; ++i) out.push_back(std::move(candidates[i].row));
  candidates.clear();
  return project_ordered_rows(std::move(out), table, select, cancel);
}

}  // namespace orvanta::sql::select
