// Child-side foreign-key checks of rows being written.
//
// Layer: sql/write. A row must reference an existing parent row through each
// foreign key of its table. One NULL in the key's child columns exempts the
// row from that key. A DEFERRABLE INITIALLY DEFERRED key is not probed now: a
// DeferredRowFkCheck goes onto the write transaction's pending list, which a
// rollback to a savepoint truncates and the commit checks.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "sql/key_encoding.h"
#include "sql/sql_error.h"
#include "sql/table_schema.h"
#include "sql/value.h"
#include "txn/write_txn.h"

namespace orvanta::sql::catalog {
class Catalog;
}

namespace orvanta::sql::write {

// The record a deferred foreign key leaves for the commit-time check; every
// field an owned copy.
struct DeferredRowFkCheck final : PendingFkCheck {
  std::string child_table;
  KeyBuffer child_key;                          // the row's encoded primary key
  std::vector<std::string> child_columns;       // key order
  std::string parent_table;
  std::vector<std::string> referenced_columns;  // key order; empty: the parent's primary key
};

// Checks foreign key `fk` of `schema` for `row` (every column, logical order).
// Fails with ForeignKeyViolation ("FOREIGN KEY constraint violated: " and the
// constraint name, or the parent table's name for an unnamed key),
// TableNotFound for a missing parent table, or a wrapped storage error.
// `probe` is scratch for the probe key, reused across rows.
Result<void, SqlError> check_row_foreign_keys(WriteTxn& txn, const catalog::Catalog& catalog,
                                              const TableSchema& schema, const ForeignKeyDef& fk,
                                              std::span<const Value> row, KeyBuffer& probe);

}  // namespace orvanta::sql::write
