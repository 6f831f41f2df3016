// The stream aggregate (three roads, parallel leaf chunks) and the stream
// GROUP BY.
#include "sql/select/fused/fused_scans.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "common/stable_sort.h"
#include "common/storage_error.h"
#include "page/key_order.h"
#include "sql/catalog/stored_row.h"
#include "sql/eval/eval_context.h"
#include "sql/eval/eval_expr_services.h"
#include "sql/frontend/expr_walk.h"
#include "sql/plan/row_filter.h"
#include "sql/plan/access_path.h"
#include "sql/plan/in_list_keys.h"
#include "sql/plan/scan.h"
#include "sql/rows/column_map.h"
#include "sql/rows/key_encoding.h"
#include "sql/rows/table_schema.h"
#include "sql/select/fused/fused_chunks.h"
#include "sql/select/fused/fused_fold.h"
#include "sql/select/order_by_keys.h"
#include "sql/select/order_by_sort.h"
#include "sql/select/output_columns.h"
#include "sql/select/output_producers.h"
#include "sql/select/post_scan_pipeline.h"
#include "sql/select/row_set_cancel.h"
#include "sql/select/window/row_window.h"
#include "sql/select/select_context.h"
#include "txn/read_txn.h"

namespace orvanta::sql::select {

namespace {

using frontend::SelectStmt;
using plan::EntryBytes;

// ---- road 1 in parallel: chunks of leaf pages on the pool ----

// The chunks' states merged in key order: the first failing chunk's error
// (the one a sequential walk meets first), else the merged state, or none
// when two states cannot merge exactly.
template <class State>
Result<std::optional<State>, SqlError> merge_in_key_order(std::vector<Result<State, SqlError>>& results) {
  for (auto& r : results) {
    if (!r) return std::unexpected(std::move(r.error()));
  }
  State merged = std::move(*results[0]);
  for (std::size_t c = 1; c < results.size(); ++c) {
    if (!merged.merge(*results[c])) return std::optional<State>();
  }
  return std::optional<State>(std::move(merged));
}

// The merged state of all chunks; none when the table is too small, the
// arena has one thread, or the chunk states cannot merge exactly (the caller
// then folds on one thread).
Result<std::optional<FoldState>, SqlError> parallel_fold(ReadTxn& txn, const TableSchema& table,
                                                         const StreamAggregatePlan& plan,
                                                         const CancelFlag* cancel) {
  if (!plan.parallel) return std::optional<FoldState>();
  auto leaves = ORV_TRY(parallel_leaves(txn, table));
  if (!leaves) return std::optional<FoldState>();
  auto results = run_chunks<FoldState>(
      txn, cancel, *leaves, [&](ChunkScan& scan, std::span<const PageId> run) -> Result<FoldState, SqlError> {
        FoldState state(plan.entries);
        std::vector<Value> scratch(plan.entries.size());
        ORV_CHECK(walk_chunk(scan, run, [&](EntryBytes k, EntryBytes v) {
          return state.fold_entry(plan.entries, k, v, scratch);
        }));
        return state;
      });
  return merge_in_key_order(results);
}

// ---- road 1 in parallel under a WHERE clause tested on stored bytes ----

// A chunk's fold and the count of its entries that passed the clause.
struct FilteredFold {
  FoldState state;
  std::uint64_t rows = 0;

  bool merge(FilteredFold& later) {
    rows += later.rows;
    return state.merge(later.state);
  }
};

// The stored keys a whole-table or primary-key range path reads; none for
// other paths. The upper end is kept for a one-column key only, where no
// longer key can still satisfy the bound on its first column.
std::optional<KeySpan> path_key_span(const plan::AccessPath& path) {
  if (std::holds_alternative<plan::FullScan>(path)) return KeySpan{};
  const auto* range = std::get_if<plan::PkRangeScan>(&path);
  if (range == nullptr) return std::nullopt;
  KeySpan span;
  if (!range->start.empty()) span.lower = range->start;
  if (range->key_columns != 1) return span;
  for (const plan::KeyBound& bound : range->bounds) {
    KeyBuffer key;
    if (bound.is_lower() || !encode_key_value(bound.value, key)) continue;
    if (!span.upper || page::compare_keys(key, *span.upper) < 0) span.upper = std::move(key);
  }
  return span;
}

// The merged fold of the chunks that may hold keys of `span`, each entry
// tested with `predicate` (the whole WHERE clause); none when the range
// reaches too few leaves, the arena has one thread, or the states cannot
// merge exactly. The first page read of a large range is opened on every
// core instead of one.
Result<std::optional<FilteredFold>, SqlError> parallel_filtered_fold(ReadTxn& txn, const TableSchema& table,
                                                                     const StreamAggregatePlan& plan,
                                                                     const ScanPredicate& predicate,
                                                                     const KeySpan& span, const CancelFlag* cancel) {
  if (!plan.parallel) return std::optional<FilteredFold>();
  auto leaves = ORV_TRY(parallel_leaves(txn, table, span));
  if (!leaves) return std::optional<FilteredFold>();
  auto results = run_chunks<FilteredFold>(
      txn, cancel, *leaves, [&](ChunkScan& scan, std::span<const PageId> run) -> Result<FilteredFold, SqlError> {
        FilteredFold fold{FoldState(plan.entries)};
        std::vector<Value> scratch(plan.entries.size());
        ORV_CHECK(walk_chunk(scan, run, [&](EntryBytes k, EntryBytes v) -> Result<void, SqlError> {
          if (!ORV_TRY(test_scan_predicate(predicate, k, v))) return {};
          ++fold.rows;
          return fold.state.fold_entry(plan.entries, k, v, scratch);
        }));
        return fold;
      });
  return merge_in_key_order(results);
}

// ---- road 1 in parallel for COUNT(*) under a WHERE clause the evaluator decides ----

// Whether `where` is built of columns, constants, parameters and operators
// alone: nothing whose evaluation keeps state in the shared tree (IN lists
// index their members there) or reads anything beyond the row and the
// statement's cells.
bool plain_operator_clause(const Expr& where) {
  struct Check final : frontend::ExprVisitor {
    bool plain = true;
    frontend::WalkStep visit(const Expr& e) override {
      if (e.is<Expr::Column>() || e.is<Expr::Literal>() || e.is<Expr::Parameter>() || e.is<Expr::BinaryOp>() ||
          e.is<Expr::UnaryOp>() || e.is<Expr::IsNull>() || e.is<Expr::IsNotNull>() || e.is<Expr::Between>() ||
          e.is<Expr::IsDistinctFrom>()) {
        return frontend::WalkStep::Continue;
      }
      plain = false;
      return frontend::WalkStep::Stop;
    }
  } check;
  frontend::walk(where, check);
  return check.plain;
}

// The merged fold of the chunks that may hold keys of `span`, each entry's
// WHERE columns decoded and the clause evaluated with the statement's cells
// installed on the chunk's thread; none as for parallel_filtered_fold, or
// when the clause is not plain_operator_clause. The first error in key order
// is the one a walk on one thread meets first.
Result<std::optional<FilteredFold>, SqlError> parallel_evaluated_count(ReadTxn& txn, const TableSchema& table,
                                                                       const StreamAggregatePlan& plan,
                                                                       const Expr& where, const KeySpan& span,
                                                                       const CancelFlag* cancel) {
  if (!plan.parallel || !plain_operator_clause(where)) return std::optional<FilteredFold>();
  auto leaves = ORV_TRY(parallel_leaves(txn, table, span));
  if (!leaves) return std::optional<FilteredFold>();
  const plan::RowFilter filter =
      ORV_TRY(plan::RowFilter::prepare(table, &where, std::span<const std::size_t>(), cancel));
  const std::span<const Value> params = eval::statement_params();
  const eval::StatementCells cells{eval::statement_clock(), eval::statement_start(), eval::current_session_zone(),
                                   params};
  auto results = run_chunks<FilteredFold>(
      txn, cancel, *leaves, [&](ChunkScan& scan, std::span<const PageId> run) -> Result<FilteredFold, SqlError> {
        eval::StatementCellsGuard installed;
        ORV_CHECK(installed.activate(cells));
        FilteredFold fold{FoldState(plan.entries)};
        Row row;
        ORV_CHECK(walk_chunk(scan, run, [&](EntryBytes k, EntryBytes v) -> Result<void, SqlError> {
          if (!ORV_TRY(filter.apply_into(k, v, row))) return {};
          ++fold.rows;
          return fold.state.fold_row(plan.entries, row);
        }));
        return fold;
      });
  return merge_in_key_order(results);
}

// ---- road 2: COUNT(*) from the entries of an index that is the WHERE clause ----

bool plain_key_type(TypeTag t) {
  return t == TypeTag::Integer || t == TypeTag::Text || t == TypeTag::Blob || t == TypeTag::Boolean ||
         t == TypeTag::Date || t == TypeTag::Time || t == TypeTag::Timestamp;
}

// The index path when every conjunct of `where` is one of its terms: an
// equality on each prefix column once, and the range comparisons on the
// column after it; each a Binary column compared with a constant of its own
// type, so that the key bytes decide exactly as the evaluator would.
std::optional<plan::IndexScan> covering_index_path(const TableSchema& table, const Expr& where) {
  plan::AccessPath path = plan::plan_access_path(table, &where, false);
  auto* p = std::get_if<plan::IndexScan>(&path);
  if (p == nullptr || p->equality_columns > p->columns.size()) return std::nullopt;
  const IndexSchema* index = nullptr;
  for (const IndexSchema& i : table.indexes) {
    if (i.name == p->index_name) index = &i;
  }
  if (index == nullptr || index->kind.tag != IndexKind::Tag::BTree || index->predicate_expr ||
      !index->is_pure_column_index()) {
    return std::nullopt;
  }
  for (const IndexKey& k : index->columns) {
    if (k.column() == nullptr || k.column()->collation != Collation::Binary) return std::nullopt;
  }
  std::vector<bool> equal(p->equality_columns, false);
  std::size_t ranges = 0;
  for (const Expr* conjunct : plan::split_conjuncts(where)) {
    const auto term = plan::analyze_comparison(*conjunct, table);
    if (!term || term->column >= table.columns.size()) return std::nullopt;
    const TableColumn& col = table.columns[term->column];
    const TypeTag t = col.data_type.tag();
    if (col.collation != Collation::Binary || !plain_key_type(t) || !term->value.is(t)) return std::nullopt;
    if (term->op == frontend::BinaryOperator::Eq) {
      bool placed = false;
      for (std::size_t i = 0; i < p->equality_columns && !placed; ++i) {
        if (!equal[i] && p->columns[i] == term->column) placed = equal[i] = true;
      }
      if (!placed) return std::nullopt;
      continue;
    }
    const bool range_op = term->op == frontend::BinaryOperator::Lt || term->op == frontend::BinaryOperator::LtEq ||
                          term->op == frontend::BinaryOperator::Gt || term->op == frontend::BinaryOperator::GtEq;
    if (!range_op || p->equality_columns >= p->columns.size() || p->columns[p->equality_columns] != term->column) {
      return std::nullopt;
    }
    ++ranges;
  }
  if (std::find(equal.begin(), equal.end(), false) != equal.end() || ranges != p->bounds.size()) return std::nullopt;
  return std::move(*p);
}

// The index entries the path keeps, as one run of the index's key order:
// keys with the equality prefix, and among them those whose range column is
// not NULL (NULL sorts first and never satisfies a comparison) and lies
// within the bounds.
struct IndexRangeRun final : plan::KeyRun {
  const plan::IndexScan& path;
  const CancelFlag* cancel;
  IndexRangeRun(const plan::IndexScan& p, const CancelFlag* c) : path(p), cancel(c) {}

  Result<plan::KeyPlace, SqlError> place(EntryBytes k) const override {
    const KeyBuffer& prefix = path.prefix;
    // The count starts at or after the prefix: a key without it lies above.
    if (k.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), k.begin())) return plan::KeyPlace::After;
    if (path.bounds.empty()) return plan::KeyPlace::Inside;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < path.equality_columns; ++i) offset += ORV_TRY(decode_key_value(k.subspan(offset))).consumed;
    const DecodedKeyValue v = ORV_TRY(decode_key_value(k.subspan(offset)));
    if (v.value.is_null()) return plan::KeyPlace::Before;
    switch (plan::test_bounds(v.value, path.bounds)) {
      case plan::RangeVerdict::Stop: return plan::KeyPlace::After;
      case plan::RangeVerdict::Skip: return plan::KeyPlace::Before;
      case plan::RangeVerdict::InRange: break;
    }
    return plan::KeyPlace::Inside;
  }
  bool stopped() const override { return is_cancelled(cancel); }
};

Result<std::uint64_t, SqlError> count_index_range(plan::EntrySource& source, const plan::IndexScan& p,
                                                  const CancelFlag* cancel) {
  KeyBuffer start = p.prefix;
  if (auto seek = plan::seek_key_for_bounds(p.prefix, p.bounds)) start = std::move(*seek);
  const IndexRangeRun run(p, cancel);
  return source.count_run(p.index_table, start, run);
}

// Whether the path's index range holds at least `enough` entries: its
// entries are walked (keys only) until that many are met or the range ends.
Result<bool, SqlError> index_range_reaches(plan::EntrySource& source, const plan::IndexScan& p, std::uint64_t enough,
                                           const CancelFlag* cancel) {
  KeyBuffer start = p.prefix;
  if (auto seek = plan::seek_key_for_bounds(p.prefix, p.bounds)) start = std::move(*seek);
  const IndexRangeRun run(p, cancel);
  std::uint64_t met = 0;
  std::size_t seen = 0;
  ORV_CHECK(source.walk_with(p.index_table, start, [&](EntryBytes k, EntryBytes) -> Result<bool, SqlError> {
    if (poll_due(seen++) && is_cancelled(cancel)) return std::unexpected(scan_interrupted());
    switch (ORV_TRY(run.place(k))) {
      case plan::KeyPlace::Before: return true;
      case plan::KeyPlace::After: return false;
      case plan::KeyPlace::Inside: break;
    }
    return ++met < enough;
  }));
  return met >= enough;
}

// Whether a COUNT(*) on index path `path` is better served by evaluating
// `where` on every row in parallel chunks: the clause cannot fail on a row
// the index would not reach, and the index range holds at least an eighth of
// the table (one lookup per entry then costs more than reading every leaf).
Result<bool, SqlError> index_range_outweighs_walk(plan::EntrySource& source, const TableSchema& table,
                                                  const plan::AccessPath& path, const Expr& where,
                                                  const CancelFlag* cancel) {
  constexpr std::uint64_t kLookupCost = 8;
  const auto* index = std::get_if<plan::IndexScan>(&path);
  // Point probes read a few short runs of the index, whatever its size.
  if (index == nullptr || index->probed) return false;
  if (!plan::clause_cannot_fail(where, table)) return false;
  const std::uint64_t entries = ORV_TRY(source.entry_count(table.name));
  if (entries < kLookupCost * kParallelLeaves) return false;
  return index_range_reaches(source, *index, entries / kLookupCost, cancel);
}

// ---- road 3: the general road's scan, folded as it streams ----

struct FoldSink final : plan::RowSink {
  FoldState& state;
  const StreamAggregatePlan& plan;
  std::uint64_t rows = 0;
  FoldSink(FoldState& s, const StreamAggregatePlan& p) : state(s), plan(p) {}
  Result<bool, SqlError> row(Row& r) override {
    ORV_CHECK(state.fold_row(plan.entries, r));
    ++rows;
    return true;
  }
};

// Walks every entry (from `start` on) with a cancel poll every 256 entries.
template <class F>
Result<void, SqlError> walk_entries(plan::EntrySource& source, const TableSchema& table, const CancelFlag* cancel,
                                    F&& step) {
  std::size_t seen = 0;
  return source.walk_with(table.name, {}, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
    if (poll_due(seen++) && is_cancelled(cancel)) return std::unexpected(scan_interrupted());
    return step(k, v);
  });
}

// ---- the stream GROUP BY's groups, folded on one thread or per chunk ----

// What a group costs the heap, charged against the statement's budget: its
// slots in the group list and the key index, and per aggregate its
// accumulator, pointer and error slot with the allocator's overhead. Set
// above the heap growth of folds of 1,000,000 one-row groups under 1 to 8
// aggregates (220 to 1,600 bytes a group).
constexpr std::uint64_t kGroupSlotBytes = 128;
constexpr std::uint64_t kAggregateStateBytes = 200;

std::uint64_t group_bytes(const StreamGroupByPlan& plan) {
  return kGroupSlotBytes + kAggregateStateBytes * plan.entries.size();
}

struct GroupedFold {
  struct Group {
    std::int64_t key = 0;
    FoldState state;
  };
  std::vector<Group> groups;  // in the order their first entries come
  std::unordered_map<std::int64_t, std::size_t> index;
  std::optional<FoldState> null_group;
  std::uint64_t rows = 0;

  // An estimate of the heap the groups hold.
  std::uint64_t held_bytes(const StreamGroupByPlan& plan) const { return groups.size() * group_bytes(plan); }

  FoldState& group_of(const StreamGroupByPlan& plan, std::int64_t key) {
    const auto [it, fresh] = index.try_emplace(key, groups.size());
    if (fresh) groups.push_back(Group{key, FoldState(plan.entries)});
    return groups[it->second].state;
  }

  Result<void, SqlError> fold_entry(const StreamGroupByPlan& plan, EntryBytes k, EntryBytes v,
                                    std::span<Value> scratch) {
    ++rows;
    const Value g = ORV_TRY(read_column(plan.group, k, v));
    FoldState* state = nullptr;
    if (g.is_null()) {
      if (!null_group) null_group.emplace(plan.entries);
      state = &*null_group;
    } else if (g.is(TypeTag::Integer)) {
      // A positive divisor: the remainder cannot overflow.
      state = &group_of(plan, plan.modulus ? g.as_integer() % *plan.modulus : g.as_integer());
    } else {
      return std::unexpected(invalid_value("GROUP BY key not integer"));
    }
    return state->fold_entry(plan.entries, k, v, scratch);
  }

  // Folds in the groups of the entries that come after this fold's; false
  // when a state cannot merge exactly.
  bool merge(GroupedFold& later) {
    rows += later.rows;
    if (later.null_group) {
      if (!null_group) {
        null_group = std::move(later.null_group);
      } else if (!null_group->merge(*later.null_group)) {
        return false;
      }
    }
    for (Group& g : later.groups) {
      const auto [it, fresh] = index.try_emplace(g.key, groups.size());
      if (fresh) {
        groups.push_back(std::move(g));
      } else if (!groups[it->second].state.merge(g.state)) {
        return false;
      }
    }
    return true;
  }
};

// Every chunk of the parallel grouping keeps a state per group it meets, so
// its heap is chunks times groups (a state is about 1-2 KiB): past this many
// groups in one chunk the walk stops and one thread folds the table, holding
// each group once.
constexpr std::size_t kParallelGroupsPerChunk = 64;

// The groups of every entry folded in leaf chunks on the pool and merged in
// key order; none when the walk does not pay, a chunk meets too many groups
// or a state cannot merge exactly (the caller then folds on one thread).
Result<std::optional<GroupedFold>, SqlError> parallel_group_fold(ReadTxn& txn, const TableSchema& table,
                                                                 const StreamGroupByPlan& plan,
                                                                 const CancelFlag* cancel) {
  auto leaves = ORV_TRY(parallel_leaves(txn, table));
  if (!leaves) return std::optional<GroupedFold>();
  // A few long chunks per thread keep the states and their merging small
  // beside the rows.
  const auto threads = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
  const std::size_t per_chunk = std::max(kChunkLeaves, leaves->size() / (4 * threads));
  std::atomic<bool> too_many_groups{false};
  auto results = run_chunks<GroupedFold>(
      txn, cancel, *leaves, [&](ChunkScan& scan, std::span<const PageId> run) -> Result<GroupedFold, SqlError> {
        GroupedFold fold;
        std::vector<Value> scratch(plan.entries.size());
        ORV_CHECK(walk_chunk(scan, run, [&](EntryBytes k, EntryBytes v) -> Result<void, SqlError> {
          // Any error stops the walk; this one is never reported, as the
          // sequential fold below answers instead.
          if (too_many_groups.load(std::memory_order_relaxed)) return std::unexpected(scan_interrupted());
          ORV_CHECK(fold.fold_entry(plan, k, v, scratch));
          if (fold.groups.size() > kParallelGroupsPerChunk) {
            too_many_groups.store(true, std::memory_order_relaxed);
            return std::unexpected(scan_interrupted());
          }
          return {};
        }));
        return fold;
      },
      per_chunk);
  if (too_many_groups.load()) return std::optional<GroupedFold>();
  return merge_in_key_order(results);
}

}  // namespace

Result<QueryResult, SqlError> fused_aggregate_scan(plan::EntrySource& source, const TableSchema& table,
                                                   const SelectStmt& select, const StreamAggregatePlan& plan,
                                                   const CancelFlag* cancel, bool allow_inverted) {
  if (scan_stopped(source, cancel)) return std::unexpected(scan_interrupted());
  std::optional<FoldState> state;
  std::optional<std::uint64_t> index_count;  // every aggregate is COUNT(*) of these entries
  std::vector<Value> scratch(plan.entries.size());
  std::uint64_t rows = 0;
  const bool only_count_star = std::all_of(plan.entries.begin(), plan.entries.end(), [](const AggregateEntry& e) {
    return e.kind == AggregateKind::CountStar;
  });
  if (!select.where_clause) {
    if (auto ends = ORV_TRY(index_extreme_rows(source, table, plan, cancel))) {
      // MIN and MAX of what the indexes' ends hold.
      state.emplace(plan.entries);
      for (const Row& r : *ends) ORV_CHECK(state->fold_row(plan.entries, r));
      rows = ORV_TRY(source.entry_count(table.name));
    } else if (auto* read = dynamic_cast<plan::ReadSource*>(&source)) {
      state = ORV_TRY(parallel_fold(read->txn(), table, plan, cancel));
    }
    if (!state) {
      state.emplace(plan.entries);
      ORV_CHECK(walk_entries(source, table, cancel, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
        ++rows;
        ORV_CHECK(state->fold_entry(plan.entries, k, v, scratch));
        return true;
      }));
    } else {
      rows = 1;  // hundreds of leaf pages hold rows
    }
  } else if (auto index_path = only_count_star ? covering_index_path(table, *select.where_clause) : std::nullopt) {
    rows = ORV_TRY(count_index_range(source, *index_path, cancel));
    index_count = rows;
  } else {
    state.emplace(plan.entries);
    const Expr& where = *select.where_clause;
    const plan::AccessPath path = plan::plan_access_path(table, &where, allow_inverted);
    const auto predicate = compile_scan_predicate(where, table);
    std::optional<FilteredFold> parallel;
    const std::optional<KeySpan> span = predicate ? path_key_span(path) : std::nullopt;
    if (auto* read = dynamic_cast<plan::ReadSource*>(&source); read != nullptr && span) {
      parallel = ORV_TRY(parallel_filtered_fold(read->txn(), table, plan, *predicate, *span, cancel));
    } else if (auto* read = dynamic_cast<plan::ReadSource*>(&source); read != nullptr && only_count_star) {
      if (const std::optional<KeySpan> evaluated = path_key_span(path)) {
        parallel = ORV_TRY(parallel_evaluated_count(read->txn(), table, plan, where, *evaluated, cancel));
      } else if (ORV_TRY(index_range_outweighs_walk(source, table, path, where, cancel))) {
        parallel = ORV_TRY(parallel_evaluated_count(read->txn(), table, plan, where, KeySpan{}, cancel));
      }
    }
    if (parallel) {
      state.emplace(std::move(parallel->state));
      rows = parallel->rows;
    } else if (predicate && std::holds_alternative<plan::FullScan>(path)) {
      ORV_CHECK(walk_entries(source, table, cancel, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
        if (!ORV_TRY(test_scan_predicate(*predicate, k, v))) return true;
        ++rows;
        ORV_CHECK(state->fold_entry(plan.entries, k, v, scratch));
        return true;
      }));
    } else {
      FoldSink sink(*state, plan);
      plan::ScanOptions options;
      options.filter = &where;
      options.interrupt = cancel;
      // COUNT(*) reads no column: only the WHERE's columns are decoded.
      if (only_count_star) options.columns = std::span<const std::size_t>();
      const bool applied = ORV_TRY(plan::scan_each(source, table, path, options, sink));
      if (!applied) return std::unexpected(SqlError(SqlError::Unsupported{"fused aggregate over an unfiltered scan"}));
      rows = sink.rows;
    }
  }
  if (scan_stopped(source, cancel)) return std::unexpected(scan_interrupted());
  // ORDER BY positions and names are checked where the general road checks
  // them: positions first, names after the check of a rowless input.
  // The output columns are described only for an ORDER BY to check.
  std::vector<TableColumn> outputs;
  if (!select.order_by.empty()) outputs = describe_select_output(select.columns, table.columns);
  for (const frontend::OrderByItem& item : select.order_by) {
    if (item.output_ordinal && *item.output_ordinal >= outputs.size()) {
      return std::unexpected(order_by_position_error(*item.output_ordinal));
    }
  }
  if (rows == 0) ORV_CHECK(check_names_without_rows(fused_pipeline_input(table, select, cancel)));
  if (!select.order_by.empty()) {
    const ColumnMap output_map(outputs);
    for (const frontend::OrderByItem& item : select.order_by) ORV_CHECK(resolve_order_by_item(item, output_map));
  }
  QueryResult out;
  Row row;
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    row.push_back(index_count ? Value::integer(static_cast<std::int64_t>(*index_count)) : ORV_TRY(state->finish(i)));
  }
  out.rows.push_back(std::move(row));
  out.columns = grouped_output_names(select.columns);
  SelectContext context;
  context.cancel = cancel;
  const RowWindow window = ORV_TRY(eval_row_window(select, context));
  window.apply(out.rows);
  return out;
}

Result<std::optional<QueryResult>, SqlError> stream_group_by_scan(plan::EntrySource& source,
                                                                  const TableSchema& table, const SelectStmt& select,
                                                                  const StreamGroupByPlan& plan,
                                                                  const CancelFlag* cancel, std::size_t budget) {
  if (scan_stopped(source, cancel)) return std::unexpected(scan_interrupted());
  std::optional<GroupedFold> folded;
  if (auto* read = dynamic_cast<plan::ReadSource*>(&source); read != nullptr && plan.parallel) {
    folded = ORV_TRY(parallel_group_fold(read->txn(), table, plan, cancel));
  }
  if (!folded) {
    folded.emplace();
    std::vector<Value> scratch(plan.entries.size());
    ORV_CHECK(walk_entries(source, table, cancel, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
      if (plan.predicate && !ORV_TRY(test_scan_predicate(*plan.predicate, k, v))) return true;
      ORV_CHECK(folded->fold_entry(plan, k, v, scratch));
      return folded->held_bytes(plan) <= budget;
    }));
  }
  // Too many groups to hold: the caller's spilling grouping answers.
  if (folded->held_bytes(plan) > budget) return std::optional<QueryResult>();
  std::vector<GroupedFold::Group>& groups = folded->groups;
  std::optional<FoldState>& null_group = folded->null_group;
  const std::uint64_t rows = folded->rows;
  if (scan_stopped(source, cancel)) return std::unexpected(scan_interrupted());
  if (rows == 0) ORV_CHECK(check_names_without_rows(fused_pipeline_input(table, select, cancel)));
  // The NULL group, then ascending group values, as the general road groups.
  std::vector<std::size_t> order(groups.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  stable_sort(order, [&](std::size_t a, std::size_t b) { return groups[a].key < groups[b].key; });
  QueryResult out;
  SortKeys keys;
  auto emit = [&](const Value& key, FoldState& state) -> Result<void, SqlError> {
    ORV_CHECK(poll_cancel(cancel, out.rows.size()));
    Row row;
    row.reserve(plan.outputs.size());
    for (const auto& item : plan.outputs) row.push_back(item ? ORV_TRY(state.finish(*item)) : key);
    if (!plan.order_outputs.empty()) {
      Row sort_key;
      for (const auto& o : plan.order_outputs) sort_key.push_back(o ? row[*o] : key);
      keys.push_back(std::move(sort_key));
    }
    out.rows.push_back(std::move(row));
    return {};
  };
  if (null_group) ORV_CHECK(emit(Value(), *null_group));
  for (std::size_t i : order) ORV_CHECK(emit(Value::integer(groups[i].key), groups[i].state));
  if (!plan.order_outputs.empty()) {
    ORV_CHECK(select_top_k_rows(out.rows, keys, select.order_by, plan.order_collations, std::nullopt, cancel));
  }
  ORV_CHECK(check_cancel(cancel));
  out.columns = grouped_output_names(select.columns);
  return std::optional<QueryResult>(std::move(out));
}

}  // namespace orvanta::sql::select
