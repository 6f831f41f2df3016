// Child-side foreign-key checks of rows being written.
//
// Layer: sql/write. A row must reference an existing parent row through each
// foreign key of its table. One NULL in the key's child columns exempts the
// row from that key. A DEFERRABLE INITIALLY DEFERRED key is not probed now: a
// catalog::DeferredFkCheck goes onto the write transaction's pending list,
// which a rollback to a savepoint truncates and the commit checks. The parent
// probe is the catalog's (check_foreign_key_parent).
#pragma once

#include <span>

#include "common/result.h"
#include "sql/rows/key_encoding.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"
#include "sql/value/value.h"

namespace orvanta {
class WriteTxn;
}
namespace orvanta::sql::catalog {
class Catalog;
}

namespace orvanta::sql::write {

// Checks foreign key `fk` of `schema` for `row` (every column, logical order).
// Fails with ForeignKeyViolation ("FOREIGN KEY constraint violated: " and the
// constraint name, or the parent table's name for an unnamed key),
// TableNotFound for a missing parent table, or a wrapped storage error.
// `probe` is scratch for the probe key, reused across rows.
Result<void, SqlError> check_row_foreign_keys(WriteTxn& txn, const catalog::Catalog& catalog,
                                              const TableSchema& schema, const ForeignKeyDef& fk,
                                              std::span<const Value> row, KeyBuffer& probe);

}  // namespace orvanta::sql::write
