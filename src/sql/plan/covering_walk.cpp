/*
 * Answers a select from index entries, after declining paths that are not index scans or that
 * leave a needed column uncovered. For each prefix it walks the index, decodes an entry into key
 * parts and primary key, and places both in one reused row buffer. What remains of the WHERE
 * clause is evaluated on that buffer before the row is projected, so the buffer must be filled
 * first. Rows keep the order in which the walks deliver them.
 */
#include "sql/plan/covering_walk.h"

#include <algorithm>

#include "common/storage_error.h"
#include "sql/eval/eval_context.h"
#include "sql/plan/listed_keys_filter.h"
#include "sql/plan/row_filter.h"
#include "sql/plan/scan.h"
#include "sql/plan/single_table_select.h"
#include "sql/rows/key_encoding.h"

namespace orvanta::sql::plan {

Result<std::optional<QueryResult>, SqlError> covering_index_select(const SingleTableSelect& prepared,
                                                                   const AccessPath& path, EntrySource& source,
                                                                   const CancelFlag* interrupt) {
  const TableSchema& table = *prepared.table;
  const auto* scan = std::get_if<IndexScan>(&path);
  if (scan == nullptr) return std::optional<QueryResult>();
  const auto covered = index_covers_columns(table, path, prepared.needed);
  if (!covered) return std::optional<QueryResult>();
  // Entry keys are decoded with the index's full column count; the path's own column list only
  // stands in when the schema has no index of that name.
  std::size_t index_columns = scan->columns.size();
  for (const IndexSchema& index : table.indexes) {
    if (index.name == scan->index_name) index_columns = index.columns.size();
  }
  const std::size_t pk_columns = table.primary_key.size();
  if (source.interrupted() || is_cancelled(interrupt)) return std::unexpected(SqlError(StorageError::Interrupted{}));

  QueryResult out;
  out.columns = prepared.output_names;
  // Bounds test the key part right after the equality prefix, so that part must exist: with one
  // equality column the index needs at least two.
  const bool bounded = !scan->bounds.empty() && index_columns > scan->equality_columns;
  // The rows under the probes make their listing true: only the rest is tested.
  std::optional<Expr> rest;
  const Expr* where = prepared.where.get();
  if (where != nullptr && scan->decided != nullptr) {
    // The reduced filter is kept in `rest` because `where` points into it for the whole walk; an
    // empty result means there is nothing left to test.
    rest = filter_beyond_decided(*where, std::span(&scan->decided, 1));
    where = rest ? &*rest : nullptr;
  }
  std::vector<Value> row(table.columns.size());
  eval::EvalScope scope;
  scope.columns = &table.column_map();
  scope.row = row;
  scope.interrupt = interrupt;
  const eval::EvalEnv env{scope};
  // One walk per probe (a probed path has no bounds), else one under the prefix.
  for (const KeyBuffer& prefix : index_walk_prefixes(*scan)) {
    const KeyBuffer start = seek_key_for_bounds(prefix, scan->bounds).value_or(prefix);
    ORV_CHECK(source.walk_with(scan->index_table, start, [&](EntryBytes key, EntryBytes value) -> Result<bool, SqlError> {
      // Keys arrive in ascending order, so the first one without the prefix ends this walk, and
      // the next prefix starts its own.
      if (key.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), key.begin())) {
        return false;
      }
      if (source.interrupted()) return std::unexpected(SqlError(StorageError::Interrupted{}));
      std::vector<Value> parts = ORV_TRY(decode_key(key, index_columns));
      if (bounded) {
        // A NULL after the prefix sorts first but satisfies no bound.
        const Value& next = parts[scan->equality_columns];
        if (next.is_null()) return true;
        switch (test_bounds(next, scan->bounds)) {
          case RangeVerdict::Stop: return false;
          case RangeVerdict::Skip: return true;
          case RangeVerdict::InRange: break;
        }
      }
      // A unique index keeps the primary key in the entry value.
      const KeyBuffer pk = ORV_TRY(index_entry_primary_key(key, value, scan->unique, index_columns, pk_columns));
      std::vector<Value> pk_values = ORV_TRY(decode_key(pk, pk_columns));
      // Clearing the buffer keeps values of the previous entry out of columns that neither the
      // index nor the primary key supplies.
      std::fill(row.begin(), row.end(), Value());
      for (const auto& [position, part] : *covered) row[position] = std::move(parts[part]);
      for (std::size_t i = 0; i < pk_columns; ++i) row[table.primary_key[i]] = std::move(pk_values[i]);
      if (where != nullptr && !value_is_true(ORV_TRY(eval::eval_expr_in_context(*where, env)))) return true;
      out.rows.push_back(ORV_TRY(project_row(prepared.projection, table, row, interrupt)));
      return true;
    }));
  }
  return std::optional<QueryResult>(std::move(out));
}

}  // namespace orvanta::sql::plan
