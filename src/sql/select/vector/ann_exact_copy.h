// The exact road of an ANN top-k without an index: while a column's index is
// missing or being built, every such query ranks every row exactly. Walking
// the table for it decodes each row and reads every page again, so the first
// exact query keeps a copy of what the distance needs (row id, vector,
// filter-column codes) and later queries of the same table state rank that
// copy in parallel, reading from the table only the rows of their answer.
//
// Layer: sql/select. A copy describes one committed table state (its root
// stamp); a snapshot whose table has another stamp never uses it. It lives
// in the database's ExtensionRegistry beside the index entry, under the same
// "ann:{table}:" prefix, so that a commit to the table or a published index
// drops it. A copy is also carried over commits that only append rows above
// its own (the commit bookkeeping of the cached indexes, commit_flush.h): a
// later snapshot ranks it together with the rows above its highest row id,
// walked from the table, as the index road scores its appended rows. The
// copy's walk is cache filling, like an index build, and is
// charged to no read budget: a query is charged only for the rows it fetches,
// as on the index road. The ranking is the general exact scan's: the same
// f64 distance per row, the same admitted filter codes, the same order
// (distance, then row id), so both give the same rows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/wiping_vector.h"
#include "sql/plan/ann_topk_plan.h"
#include "sql/plan/entry_source.h"
#include "sql/select/vector/ann_cache.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"

namespace orvanta {
class ExtensionRegistry;
class ReadTxn;
}  // namespace orvanta

namespace orvanta::sql::select {

using TableStamp = std::pair<std::uint64_t, std::uint64_t>;  // (root page id, root checksum)

// Every row of the table with a vector that has a distance under the metric
// (NULL vectors, and zero ones under cosine, are left out), in key order.
struct AnnExactCopy {
  TableStamp table_stamp;
  std::uint64_t generation = 0;                // of the snapshot it was read in
  SqlAnnConfig config;                         // the column, filters and metric it was read for
  std::size_t stride = 0;                      // f32 elements per vector, the same for every row
  std::vector<std::int64_t> row_ids;           // ascending key order
  WipingVector<float> vectors;                 // row i at [i x stride, (i + 1) x stride)
  WipingVector<double> squares;                // row i's sum of squares, in element order
  ann::AttributeColumns codes;                 // codes[f][i]: filter column f of row i
  std::vector<FilterDictionary> dictionaries;  // folded filter key -> code, one per filter column
};
using SharedExactCopy = std::shared_ptr<const AnnExactCopy>;

// "ann:{table}:{column}:{metric}:exact": under the index entry's prefix.
std::string ann_exact_copy_key(const std::string& index_key);

// The copy cached beside the index under `index_key` (ann_cache_key) for a
// snapshot whose table has `stamp` and an index of `config`; null when none
// fits.
SharedExactCopy cached_ann_exact_copy(ExtensionRegistry& registry, const std::string& index_key,
                                      const TableStamp& stamp, const SqlAnnConfig& config);

// The copy cached under `index_key` for another state of `table` that a
// snapshot at `snapshot_generation` may still rank, with the rows above its
// highest row id walked from the snapshot: read at or before that snapshot,
// for an index of `config`, and since then only appends above its rows
// committed to the table. Null when none fits.
SharedExactCopy appended_ann_exact_copy(ExtensionRegistry& registry, const std::string& index_key,
                                        std::string_view table, const SqlAnnConfig& config,
                                        std::uint64_t snapshot_generation);

// Reads the copy from `txn`'s table (the walk charged to no read budget) and
// keeps it beside the index under `index_key` unless an index is cached
// there by then. Null when the rows' vectors differ in length (the general
// scan then answers).
Result<SharedExactCopy, SqlError> make_ann_exact_copy(ExtensionRegistry& registry, const std::string& index_key,
                                                      plan::EntrySource& source, ReadTxn& txn,
                                                      const TableSchema& table, const SqlAnnIndexSpec& spec,
                                                      const SqlAnnConfig& config, const TableStamp& stamp,
                                                      const CancelFlag* cancel);

// One ranked row: its exact distance and row id.
struct ExactHit {
  double distance = 0;
  std::int64_t row_id = 0;
};

// The order of an ANN top-k's rows on every road: distance by the IEEE total
// order (distance_order_key), equal distances by row id.
bool ann_rank_before(double a, std::int64_t a_row, double b, std::int64_t b_row) noexcept;

// The copy's admitted rows ranked by exact distance, then row id, handed out
// best first a stretch at a time: only the stretches asked for are sorted.
class ExactRanking {
 public:
  // Scores the copy's rows that `plan`'s filter admits against its query,
  // on the thread pool in blocks; the interruption error when `cancel` trips.
  static Result<ExactRanking, SqlError> rank(const AnnExactCopy& copy, const plan::AnnTopkPlan& plan,
                                             const CancelFlag* cancel);

  // The next `count` hits in order (fewer at the end).
  std::span<const ExactHit> next(std::size_t count);
  std::size_t size() const noexcept { return hits_.size(); }

 private:
  std::vector<ExactHit> hits_;
  std::size_t handed_ = 0;  // hits_[0, handed_) are sorted and handed out
};

// Off turns the copy road off (process-wide), so that every exact query walks
// the table: the general road the tests hold the copy against. On by default.
void set_ann_exact_copy_enabled(bool on) noexcept;
bool ann_exact_copy_enabled() noexcept;

}  // namespace orvanta::sql::select
