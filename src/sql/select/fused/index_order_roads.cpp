/*
 * Answers MIN and MAX aggregates and ORDER BY queries with a row limit by walking B-tree indexes
 * rather than the whole table. The work is split in two: extreme_indexes and ordered_index_walk
 * choose indexes from the schema and the plan alone, then index_extreme_rows and
 * walk_index_in_order read through the entry source. A reading step still declines, before
 * touching any entry, when it needs a backward walk the source does not offer. fused_index_read
 * repeats the choice without reading, to give the names of the indexes.
 */
#include "sql/select/fused/index_order_roads.h"

#include <algorithm>

#include "common/storage_error.h"
#include "sql/catalog/stored_row.h"
#include "sql/eval/eval_expr_services.h"
#include "sql/plan/access_path.h"
#include "sql/plan/index_probes.h"
#include "sql/plan/scan.h"
#include "sql/rows/key_encoding.h"
#include "sql/select/fused/fused_plan.h"
#include "sql/select/fused/fused_scans.h"
#include "sql/select/order_by_keys.h"
#include "sql/select/select_context.h"

namespace orvanta::sql::select {

namespace {

// A column whose key bytes order as the general road compares its values.
bool key_ordered_column(const TableColumn& c) {
  const TypeTag t = c.data_type.tag();
  return (t == TypeTag::Integer || t == TypeTag::Blob || t == TypeTag::Text) && c.collation == Collation::Binary &&
         c.generated_kind != GeneratedKind::Virtual;
}

// A B-tree index over plain columns without a predicate, whose every part
// keeps its column's own collation.
bool plain_full_index(const IndexSchema& index, const TableSchema& table) {
  // A partial index holds no entry for rows outside its predicate, so a walk over it would miss
  // rows.
  if (index.kind.tag != IndexKind::Tag::BTree || index.predicate_expr || index.predicate_sql ||
      index.columns.empty()) {
    return false;
  }
  for (const IndexKey& k : index.columns) {
    const IndexKey::Column* c = k.column();
    // An expression part has no column and is refused here, which is what lets later code
    // dereference column() unchecked.
    if (c == nullptr || c->collation != table.columns[c->position].collation) return false;
  }
  return true;
}

// The first such index whose leading part is column `position`.
const IndexSchema* index_led_by(const TableSchema& table, std::size_t position) {
  // `position` must lie within table.columns; extreme_indexes checks that before calling.
  if (!key_ordered_column(table.columns[position])) return nullptr;
  for (const IndexSchema& index : table.indexes) {
    if (plain_full_index(index, table) && index.columns[0].column()->position == position) return &index;
  }
  return nullptr;
}

// The leading key value of the first entry from one end of `index` that is
// not NULL: forward, NULLs lead and are passed over; backward, the last
// entry decides (a NULL there means every entry is NULL).
Result<std::optional<Value>, SqlError> index_end(plan::EntrySource& source, const TableSchema& table,
                                                 const IndexSchema& index, bool greatest, const CancelFlag* cancel) {
  const std::string tree = plan::index_table_name(table.name, index.name);
  std::optional<Value> found;
  std::size_t seen = 0;
  const auto step = [&](plan::EntryBytes k, plan::EntryBytes) -> Result<bool, SqlError> {
    if (poll_due(seen++) && scan_stopped(source, cancel)) return std::unexpected(scan_interrupted());
    DecodedKeyValue first = ORV_TRY(decode_key_value(k));
    // Returning true goes on, false stops. With keys NULL, NULL, 3, 7 the forward walk passes two
    // entries and stops at 3, while the backward walk stops at 7. If all are NULL, `found` stays
    // empty.
    if (first.value.is_null()) return !greatest;
    found = std::move(first.value);
    return false;
  };
  if (greatest) {
    ORV_CHECK(source.walk_back_with(tree, {}, step));
  } else {
    ORV_CHECK(source.walk_with(tree, {}, step));
  }
  return found;
}

}  // namespace

// The result runs parallel to plan.entries, so one index may appear twice, as for MIN(a) and
// MAX(a). A single aggregate that no index can serve refuses the whole plan. WHERE is not looked
// at here: an index end ignores it, so callers must rule it out.
std::optional<std::vector<const IndexSchema*>> extreme_indexes(const TableSchema& table,
                                                               const StreamAggregatePlan& plan) {
  if (!plan::index_roads_enabled() || plan.entries.empty()) return std::nullopt;
  std::vector<const IndexSchema*> out;
  for (const AggregateEntry& e : plan.entries) {
    if ((e.kind != AggregateKind::Min && e.kind != AggregateKind::Max) || e.length ||
        e.collation != Collation::Binary || e.column >= table.columns.size()) {
      return std::nullopt;
    }
    const IndexSchema* index = index_led_by(table, e.column);
    if (index == nullptr) return std::nullopt;
    out.push_back(index);
  }
  return out;
}

// Yields table-width rows that each carry one extreme in its own column. MIN(a) = 3 and MAX(a) = 7
// give two rows, with 3 and 7 in column a; folding both aggregates over both rows still gives 3
// and 7. An empty vector means no non-NULL value was met, which differs from none, where the index
// road does not apply.
Result<std::optional<std::vector<Row>>, SqlError> index_extreme_rows(plan::EntrySource& source,
                                                                    const TableSchema& table,
                                                                    const StreamAggregatePlan& plan,
                                                                    const CancelFlag* cancel) {
  using None = std::optional<std::vector<Row>>;
  const auto indexes = extreme_indexes(table, plan);
  if (!indexes) return None();
  const bool any_max = std::any_of(plan.entries.begin(), plan.entries.end(),
                                   [](const AggregateEntry& e) { return e.kind == AggregateKind::Max; });
  if (any_max && !source.walks_back()) return None();
  std::vector<Row> rows;
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    const AggregateEntry& e = plan.entries[i];
    std::optional<Value> v = ORV_TRY(index_end(source, table, *(*indexes)[i], e.kind == AggregateKind::Max, cancel));
    if (!v) continue;
    Row& row = rows.emplace_back(table.columns.size());
    row[e.column] = std::move(*v);
  }
  return None(std::move(rows));
}

std::optional<OrderedIndexWalk> ordered_index_walk(const TableSchema& table, const TopkPlan& plan,
                                                   const std::vector<std::size_t>& columns) {
  if (!plan::index_roads_enabled() || plan.keep == 0 || columns.empty() ||
      columns.size() != plan.directions.size()) {
    return std::nullopt;
  }
  // One walk has one direction, so the first sort column sets it and the others must agree.
  const bool backward = plan.directions[0].descending;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const sql::OrderByItem& d = plan.directions[i];
    // NULL keys lead the index: first ascending, last descending.
    const bool nulls_first = d.nulls == NullsOrder::Default ? !d.descending : d.nulls == NullsOrder::First;
    const bool binary = i >= plan.collations.size() || !plan.collations[i] || *plan.collations[i] == Collation::Binary;
    // ASC NULLS LAST, for example, has nulls_first false and backward false, so it is refused: a
    // forward walk would meet the NULLs first.
    if (d.descending != backward || nulls_first == backward || !binary ||
        !key_ordered_column(table.columns[columns[i]])) {
      return std::nullopt;
    }
  }
  const auto& pk = table.primary_key;
  for (const IndexSchema& index : table.indexes) {
    if (!plain_full_index(index, table)) continue;
    const std::size_t parts = index.columns.size();
    // An index on (a, b) cannot serve ORDER BY a alone, since rows tying on a would come in b
    // order.
    if (columns.size() < parts) continue;
    bool fits = true;
    for (std::size_t i = 0; i < parts && fits; ++i) fits = index.columns[i].column()->position == columns[i];
    // After the index's columns, the entries go on in primary-key order (a
    // unique index holds no two equal keys but NULL-holding ones, which end
    // with the primary key too).
    const std::size_t tail = columns.size() - parts;
    // With an index on (a) and primary key (id), ORDER BY a fits, ties coming in ascending id.
    // ORDER BY a DESC does not: walking backward would reverse the ties. ORDER BY a DESC, id DESC
    // fits, as the sort list then covers the whole primary key and leaves no ties.
    if (!fits || tail > pk.size() || (backward && tail < pk.size())) continue;
    for (std::size_t i = 0; i < tail && fits; ++i) fits = pk[i] == columns[parts + i];
    if (fits) return OrderedIndexWalk{&index, backward};
  }
  return std::nullopt;
}

// False means nothing was read and `rows` is untouched, so topk_scan can go on to its heap.
// plan.keep must be above zero, because the count is tested only after a row is added;
// ordered_index_walk refuses zero.
Result<bool, SqlError> walk_index_in_order(plan::EntrySource& source, const TableSchema& table,
                                           const TopkPlan& plan, const OrderedIndexWalk& walk,
                                           std::vector<Row>& rows, const CancelFlag* cancel) {
  if (walk.backward && !source.walks_back()) return false;
  const std::string tree = plan::index_table_name(table.name, walk.index->name);
  const std::size_t index_columns = walk.index->columns.size();
  const std::size_t pk_columns = table.primary_key.size();
  const ColumnEvalContext ctx{eval::EvalExprServices::instance(), cancel};
  std::size_t seen = 0;
  const auto step = [&](plan::EntryBytes k, plan::EntryBytes v) -> Result<bool, SqlError> {
    // Counts index entries rather than matches, so a long run of rows failing WHERE can still be
    // interrupted.
    if (poll_due(seen++) && scan_stopped(source, cancel)) return std::unexpected(scan_interrupted());
    const KeyBuffer key = ORV_TRY(plan::index_entry_primary_key(k, v, walk.index->unique, index_columns, pk_columns));
    const bool found = ORV_TRY(source.get_visit(table.name, key, [&](plan::EntryBytes tk, plan::EntryBytes tv)
                                                                    -> Result<bool, SqlError> {
      if (plan.predicate && !ORV_TRY(test_scan_predicate(*plan.predicate, tk, tv))) return true;
      rows.push_back(ORV_TRY(catalog::decode_table_row(table, tk, tv, ctx)));
      return true;
    }));
    // An index entry without its table row means the two disagree; skipping it would silently
    // shorten the answer.
    if (!found) return std::unexpected(SqlError(StorageError::DatabaseCorrupted{}));
    return rows.size() < plan.keep;
  };
  if (walk.backward) {
    ORV_CHECK(source.walk_back_with(tree, {}, step));
  } else {
    ORV_CHECK(source.walk_with(tree, {}, step));
  }
  return true;
}

// An aggregate without WHERE is settled by its own indexes and does not go on to the top-k choice.
std::optional<std::string> fused_index_read(const frontend::SelectStmt& select, const TableSchema& table) {
  if (const auto aggregate = plan_stream_aggregate(select, table); aggregate && !select.where_clause) {
    const auto indexes = extreme_indexes(table, *aggregate);
    if (!indexes) return std::nullopt;
    std::string names;
    for (std::size_t i = 0; i < indexes->size(); ++i) {
      const IndexSchema* index = (*indexes)[i];
      // Searches only the names already passed, so indexes keep their first-use order: x, x, y is
      // reported as "x, y".
      if (std::find(indexes->begin(), indexes->begin() + static_cast<std::ptrdiff_t>(i), index) !=
          indexes->begin() + static_cast<std::ptrdiff_t>(i)) {
        continue;
      }
      names += (names.empty() ? "" : ", ") + index->name;
    }
    return names;
  }
  if (const auto topk = plan_topk_scan(select, table); topk && topk->index_walk) return topk->index_walk->index->name;
  return std::nullopt;
}

}  // namespace orvanta::sql::select
