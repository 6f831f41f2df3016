/*
 * Looks up relations already bound for a statement, makes the names derived tables are bound
 * under, and turns a system table's current rows into a shared relation. Nothing here folds case,
 * so callers pass names already lower-cased.
 */
#include "sql/select/named_relation.h"

#include "sql/catalog/catalog.h"
#include "sql/catalog/system_tables.h"

namespace orvanta::sql::select {

SharedRelation find_relation(const CteMap& ctes, std::string_view lowered) {
  const auto it = ctes.find(lowered);
  return it == ctes.end() ? nullptr : it->second;
}

std::string synthetic_from_name(std::size_t k) { return "__orvanta_from_" + std::to_string(k); }

Result<SharedRelation, SqlError> system_relation(const catalog::Catalog& catalog,
                                                 std::string_view lowered,
                                                 const CancelTokenRef& cancel) {
  const catalog::SystemTableEntry* entry = catalog::resolve_relation_name(lowered, catalog);
  // A null relation inside a successful result means "no such system relation", which lets the
  // caller try something else; an error is returned only when reading the rows fails.
  if (entry == nullptr || !entry->table) return SharedRelation();
  catalog::SystemTableRows rows = ORV_TRY(entry->table->rows(catalog, cancel));
  auto out = std::make_shared<NamedRelation>();
  // Both per-column lists take their length from rows.columns, so they must be filled before that
  // vector is moved out below.
  out->collations.assign(rows.columns.size(), Collation::Binary);
  out->answers.assign(rows.columns.size(), 0);
  out->columns = std::move(rows.columns);
  out->rows.reserve(rows.rows.size());
  for (auto& r : rows.rows) out->rows.push_back(Row(std::move(r)));
  return SharedRelation(std::move(out));
}

}  // namespace orvanta::sql::select
