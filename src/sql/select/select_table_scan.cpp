/*
 * Chooses how to read one table for a SELECT and runs that read. The entry point plans an access
 * path from the WHERE clause, then hands the work to a backward scan, a walk that tests stored
 * bytes, a single key lookup or the plan layer's general scan. The same request steers all of
 * them: its limit, columns, cancel flag and optional sink. Rows come back inside the result or go
 * one by one to the sink, and the result's flags tell the caller whether WHERE was applied and
 * which key order holds.
 */
#include "sql/select/select_table_scan.h"

#include <atomic>
#include <variant>

#include "common/storage_error.h"
#include "sql/catalog/stored_row.h"
#include "sql/eval/eval_context.h"
#include "sql/eval/eval_expr_services.h"
#include "sql/frontend/query.h"
#include "sql/rows/key_encoding.h"
#include "sql/plan/access_path.h"
#include "sql/plan/in_list_keys.h"
#include "sql/plan/row_filter.h"
#include "sql/select/post_scan_pipeline.h"
#include "sql/select/scan_predicate.h"
#include "sql/select/select_context.h"
#include "sql/rows/table_schema.h"

namespace orvanta::sql::select {

namespace {

SqlError interrupted() { return SqlError(StorageError::Interrupted{}); }

// Relaxed ordering is enough because the flag publishes no other data. predicate_walk reads it
// once before its walk, so a change reaches only walks that start later.
std::atomic<bool> g_narrow_predicate_rows{true};

// Hands a row to the request's sink, or keeps it; false ends the walk.
Result<bool, SqlError> emit(plan::ScanRows& out, const TableScanRequest& request, Row row) {
  // With a sink, `out.rows` stays empty and the sink's own answer decides whether the walk goes
  // on.
  if (request.sink != nullptr) return request.sink->row(row);
  out.rows.push_back(std::move(row));
  return true;
}

ColumnEvalContext column_context(const CancelFlag* cancel) {
  return ColumnEvalContext{eval::EvalExprServices::instance(), cancel};
}

// The whole-table walk tested by a raw-entry predicate; passing entries are
// decoded in the columns the statement reads (whole when it names none), the
// others left NULL as on the index roads.
Result<plan::ScanRows, SqlError> predicate_walk(plan::EntrySource& source, const TableSchema& table,
                                                const ScanPredicate& predicate,
                                                const TableScanRequest& request) {
  plan::ScanRows out;
  out.where_applied = true;
  out.key_order = true;
  // The limit is tested only after a row has been emitted, so without this return a limit of 0
  // would still let one row through.
  if (request.row_limit && *request.row_limit == 0) return out;
  const ColumnEvalContext ctx = column_context(request.cancel);
  std::optional<plan::RowFilter> columns;
  // The filter argument is null because the predicate has already decided the WHERE clause; only
  // the column narrowing is wanted here.
  if (request.columns && narrow_predicate_rows_enabled())
    columns.emplace(ORV_TRY(plan::RowFilter::prepare(table, nullptr, request.columns, request.cancel)));
  std::size_t seen = 0;
  std::uint64_t kept = 0;
  ORV_CHECK(source.walk_with(table.name, {}, [&](plan::EntryBytes k, plan::EntryBytes v) -> Result<bool, SqlError> {
    // `seen` counts rejected entries too, so a walk that passes few rows still notices a cancel.
    if (poll_due(seen++) && is_cancelled(request.cancel)) return std::unexpected(interrupted());
    // A rejected entry returns true, which means go on with the walk, and leaves `kept` alone.
    if (!ORV_TRY(test_scan_predicate(predicate, k, v))) return true;
    Row row = columns ? ORV_TRY(columns->decode(k, v)) : ORV_TRY(catalog::decode_table_row(table, k, v, ctx));
    if (!ORV_TRY(emit(out, request, std::move(row)))) return false;
    // With a limit of 2, the first passing row gives 1 < 2 and the walk goes on; the second gives
    // 2 < 2, which is false, and ends it.
    return !request.row_limit || ++kept < *request.row_limit;
  }));
  return out;
}

// One row by its whole primary key; the whole WHERE clause is then applied to
// it, so the verdict is the evaluator's whatever conversion the key took.
Result<plan::ScanRows, SqlError> key_lookup(plan::EntrySource& source, const TableSchema& table,
                                            const plan::PkLookup& lookup, const Expr& where,
                                            const TableScanRequest& request) {
  plan::ScanRows out;
  out.where_applied = true;
  out.key_order = true;
  if (request.row_limit && *request.row_limit == 0) return out;
  const KeyBuffer key = ORV_TRY(encode_key_values(lookup.values));
  auto value = ORV_TRY(source.get(table.name, key));
  // An absent key is an empty result, not an error, and the flags set above still hold for it.
  if (!value) return out;
  // Only a view of `value`, which must therefore outlive the decoding below.
  const plan::EntryBytes bytes(value->data(), value->size());
  // Decoded whole, whatever `request.columns` names, since the WHERE clause evaluated next may
  // read other columns.
  Row row = ORV_TRY(catalog::decode_table_row(table, key, bytes, column_context(request.cancel)));
  eval::EvalScope scope;
  scope.columns = &table.column_map();
  scope.row = row;
  scope.interrupt = request.cancel;
  const Value verdict = ORV_TRY(eval::eval_expr_in_context(where, eval::EvalEnv{scope}));
  if (!row_condition_holds(verdict)) return out;
  (void)ORV_TRY(emit(out, request, std::move(row)));
  return out;
}

// The scan of a statement ordered by the primary key descending: backward
// along a path that can be walked so, else whole for the pipeline to sort.
Result<plan::ScanRows, SqlError> backward_scan(plan::EntrySource& source, const TableSchema& table,
                                               const plan::AccessPath& path, const Expr* where,
                                               const TableScanRequest& request) {
  plan::ScanOptions options;
  options.filter = where;
  options.interrupt = request.cancel;
  options.columns = request.columns;
  options.descending = plan::path_walks_back(source, table, path, where);
  // The limit is passed on only when walking backward. Over keys 1 to 10 with a limit of 3, a
  // forward walk would stop at 1, 2, 3, while the statement wants 10, 9, 8.
  if (options.descending) options.limit = request.row_limit;
  plan::ScanRows out;
  if (request.sink == nullptr) {
    out = ORV_TRY(plan::scan_index(source, table, path, options));
  } else {
    out.where_applied = ORV_TRY(plan::scan_each(source, table, path, options, *request.sink));
  }
  // Rows walked backward are not in ascending order, so the two flags are never both set. When
  // neither is, the caller still has to sort.
  out.key_order = out.key_order && !options.descending;
  out.key_descending = options.descending;
  return out;
}

}  // namespace

void set_narrow_predicate_rows_enabled(bool on) noexcept {
  g_narrow_predicate_rows.store(on, std::memory_order_relaxed);
}
bool narrow_predicate_rows_enabled() noexcept {
  return g_narrow_predicate_rows.load(std::memory_order_relaxed);
}

Result<plan::ScanRows, SqlError> scan_table_for_select(plan::EntrySource& source,
                                                       const TableSchema& table,
                                                       const frontend::SelectStmt& select,
                                                       const TableScanRequest& request) {
  if (is_cancelled(request.cancel)) return std::unexpected(interrupted());
  const Expr* where = select.where_clause ? &*select.where_clause : nullptr;
  const plan::AccessPath path = plan::plan_access_path(table, where, request.allow_inverted);
  // Tested first: a descending request takes neither the raw-entry walk nor the key lookup below,
  // even when its path would suit one.
  if (request.descending) return backward_scan(source, table, path, where, request);
  // A walk that listed keys narrow is left to the scan below, which fetches them.
  if (where != nullptr && std::holds_alternative<plan::FullScan>(path) && !plan::in_list_keys(table, where, path)) {
    // A clause that does not compile to a raw-entry predicate falls through to the general scan.
    if (auto predicate = compile_scan_predicate(*where, table)) {
      return predicate_walk(source, table, *predicate, request);
    }
  }
  // key_lookup takes the clause by reference, hence the null test.
  if (const auto* lookup = std::get_if<plan::PkLookup>(&path); lookup != nullptr && where != nullptr) {
    return key_lookup(source, table, *lookup, *where, request);
  }
  plan::ScanOptions options;
  options.filter = where;
  options.limit = request.row_limit;
  options.key_order = request.key_order;
  options.interrupt = request.cancel;
  options.columns = request.columns;
  if (request.sink == nullptr) return plan::scan_index(source, table, path, options);
  plan::ScanRows out;
  // In this form only `where_applied` is carried over; the other fields keep their defaults, as
  // the rows have already gone to the sink.
  out.where_applied = ORV_TRY(plan::scan_each(source, table, path, options, *request.sink));
  return out;
}

}  // namespace orvanta::sql::select
