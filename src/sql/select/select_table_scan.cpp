#include "sql/select/select_table_scan.h"

#include <variant>

#include "common/storage_error.h"
#include "sql/frontend/query.h"
#include "sql/plan/access_path.h"
#include "sql/plan/row_filter.h"
#include "sql/select/scan_predicate.h"
#include "sql/select/select_context.h"
#include "sql/table_schema.h"

namespace orvanta::sql::select {

namespace {

SqlError interrupted() { return SqlError(StorageError::Interrupted{}); }

// The whole-table walk tested by a raw-entry predicate.
Result<plan::ScanRows, SqlError> predicate_walk(plan::EntrySource& source, const TableSchema& table,
                                                const ScanPredicate& predicate,
                                                const TableScanRequest& request) {
  plan::ScanRows out;
  out.where_applied = true;
  if (request.row_limit && *request.row_limit == 0) return out;
  const plan::RowFilter decoder = ORV_TRY(plan::RowFilter::prepare(table, nullptr, std::nullopt, request.cancel));
  std::size_t seen = 0;
  ORV_CHECK(source.walk_with(table.name, {}, [&](plan::EntryBytes k, plan::EntryBytes v) -> Result<bool, SqlError> {
    if (poll_due(seen++) && is_cancelled(request.cancel)) return std::unexpected(interrupted());
    if (!ORV_TRY(test_scan_predicate(predicate, k, v))) return true;
    out.rows.push_back(ORV_TRY(decoder.decode(k, v)));
    return !request.row_limit || out.rows.size() < *request.row_limit;
  }));
  return out;
}

}  // namespace

Result<plan::ScanRows, SqlError> scan_table_for_select(plan::EntrySource& source,
                                                       const TableSchema& table,
                                                       const frontend::SelectStmt& select,
                                                       const TableScanRequest& request) {
  if (is_cancelled(request.cancel)) return std::unexpected(interrupted());
  const Expr* where = select.where_clause ? &*select.where_clause : nullptr;
  const plan::AccessPath path = plan::plan_access_path(table, where, request.allow_inverted);
  if (where != nullptr && std::holds_alternative<plan::FullScan>(path)) {
    if (auto predicate = compile_scan_predicate(*where, table)) {
      return predicate_walk(source, table, *predicate, request);
    }
  }
  plan::ScanOptions options;
  options.filter = where;
  options.limit = request.row_limit;
  options.interrupt = request.cancel;
  return plan::scan_index(source, table, path, options);
}

}  // namespace orvanta::sql::select
