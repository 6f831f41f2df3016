/*
 * Resolves a FROM name to rows by trying tables, then views, then system relations, so an earlier
 * kind hides a later one of the same name. Each branch ends in a schema and a row vector the
 * caller owns. The second function runs a SELECT and attaches the output forms that later
 * comparisons need.
 */
#include "sql/select/named_relation_scan.h"

#include "common/identifier.h"
#include "sql/catalog/catalog.h"
#include "sql/frontend/query.h"
#include "sql/plan/access_path.h"
#include "sql/plan/scan.h"
#include "sql/select/aggregate/group_by_select.h"
#include "sql/select/set_operation.h"
#include "sql/select/view_relation.h"

namespace orvanta::sql::select {

Result<ScannedRelation, SqlError> scan_named_relation(const SelectEnv& env, std::string_view name) {
  if (const TableSchema* table = env.catalog.lookup_table(name)) {
    plan::ScanOptions options;
    options.interrupt = env.cancel;
    plan::ScanRows scanned = ORV_TRY(plan::scan_index(env.source, *table, plan::FullScan{}, options));
    return ScannedRelation{*table, std::move(scanned.rows)};
  }
  if (const catalog::ViewDef* view = env.catalog.lookup_view(name)) {
    const SharedRelation relation = ORV_TRY(run_view_query(env, *view));
    TableSchema schema = ORV_TRY(relation_schema(*relation, std::string(name)));
    // The relation is shared and read-only, so its rows are copied rather than moved out.
    return ScannedRelation{std::move(schema), relation->rows};
  }
  // A null relation falls through to the not-found error, while a failed read returns at once. The
  // lowered name serves only this lookup; schema and error keep the caller's spelling.
  if (SharedRelation system = ORV_TRY(system_relation(env.catalog, ascii_lowercase(name).view(), env.token))) {
    TableSchema schema = ORV_TRY(relation_schema(*system, std::string(name)));
    return ScannedRelation{std::move(schema), system->rows};
  }
  return std::unexpected(SqlError::TableNotFound{std::string(name)});
}

Result<NamedRelation, SqlError> run_select_relation(const SelectEnv& env, const frontend::SelectStmt& select,
                                                    const CteMap& ctes) {
  QueryResult result = ORV_TRY(execute_select(env, select, ctes));
  frontend::QueryBody body;
  body.node = select;
  NamedRelation out;
  // Needs the column count, so it runs before result.columns is moved into the relation.
  OutputForms forms = query_output_forms(body, result.columns.size(), from_columns_of(env, ctes));
  out.collations = std::move(forms.collations);
  out.answers = std::move(forms.answers);
  out.columns = std::move(result.columns);
  out.rows = std::move(result.rows);
  return out;
}

}  // namespace orvanta::sql::select
