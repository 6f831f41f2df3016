#include "sql/write/fk_check.h"

#include "common/identifier.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/constraint_indexes.h"
#include "sql/catalog/foreign_key_check.h"
#include "txn/write_txn.h"

namespace orvanta::sql::write {
namespace {

// Whether the foreign key names its own table: as stored, in another letter
// case, or (a TEMP table) by the visible name that leads to its internal one.
bool refers_to_itself(const catalog::Catalog& catalog, const TableSchema& schema, const ForeignKeyDef& fk) {
  if (fk.foreign_table == schema.name) return true;
  const TableSchema* parent = catalog.resolve_table(ascii_lowercase(fk.foreign_table).view());
  return parent != nullptr && parent->name == schema.name;
}

}  // namespace

Result<void, SqlError> check_row_foreign_keys(WriteTxn& txn, const catalog::Catalog& catalog,
                                              const TableSchema& schema, const ForeignKeyDef& fk,
                                              std::span<const Value> row, KeyBuffer& probe) {
  for (std::uint16_t c : fk.columns) {
    if (row[c].is_null()) return {};
  }
  if (fk.deferrable && fk.initially_deferred) {
    KeyBuffer child_key;
    for (std::size_t p : schema.primary_key_positions()) ORV_CHECK(encode_key_value(row[p], child_key));
    txn.pending_fk_checks.push_back(catalog::make_deferred_fk_check(schema, fk, std::move(child_key)));
    return {};
  }
  if (refers_to_itself(catalog, schema, fk)) {
    // A row that references its own key passes without a probe: it may be
    // the table's first row, and it is not written yet.
    const catalog::ForeignKeyTarget target = ORV_TRY(catalog::validate_foreign_keys(schema, fk));
    KeyBuffer own;
    catalog::encode_fk_key(target.columns.markers, fk.columns, row, probe);
    catalog::encode_fk_key(target.columns.markers, target.columns.positions, row, own);
    if (probe == own) return {};
  }
  return catalog::check_foreign_key_parent(txn, catalog, fk, row, probe);
}

}  // namespace orvanta::sql::write
