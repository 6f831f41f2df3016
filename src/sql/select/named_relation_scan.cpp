#include "sql/select/named_relation_scan.h"

#include "common/identifier.h"
#include "sql/catalog/catalog.h"
#include "sql/frontend/query.h"
#include "sql/plan/access_path.h"
#include "sql/plan/scan.h"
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
    std::vector<std::uint8_t> collations;
    for (Collation c : relation->collations) collations.push_back(static_cast<std::uint8_t>(c));
    TableSchema schema = ORV_TRY(TableSchema::from_columns(std::string(name), relation->columns, collations));
    return ScannedRelation{std::move(schema), relation->rows};
  }
  if (SharedRelation system = ORV_TRY(system_relation(env.catalog, ascii_lowercase(name).view(), env.token))) {
    TableSchema schema = ORV_TRY(TableSchema::from_columns(std::string(name), system->columns, {}));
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
  out.collations = query_output_collations(body, result.columns.size(), from_columns_of(env, ctes));
  out.columns = std::move(result.columns);
  out.rows = std::move(result.rows);
  return out;
}

}  // namespace orvanta::sql::select
