// Foreign-key checks: the parent probe for one child row, and the checks
// deferred to the end of the write transaction.
//
// Layer: sql/catalog. A child row satisfies a FOREIGN KEY when one of its key
// columns is NULL or when the referenced table holds a row with the same
// values in the referenced columns. What backs the reference decides the
// probe: the parent's own tree by primary key, or one unique index of the
// parent. When that index keys a column under another collation than the
// referenced column's own (a NOCASE index over a BINARY column), the row the
// index finds is read back and compared under the column's own collation.
//
// Row writers (INSERT, UPDATE, ALTER TABLE) call `check_foreign_key_parent`
// for each constraint at once, or queue a DeferredFkCheck on the write
// transaction for a DEFERRABLE INITIALLY DEFERRED constraint whose key columns
// are all set. The commit paths run `check_deferred_foreign_keys` just before
// `flush_catalog_changes` (commit_flush.h). A violation reads
// "FOREIGN KEY constraint violated: <label>", the label being the
// constraint's name, or else its referenced table's name.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "sql/rows/key_encoding.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"
#include "sql/value/value.h"
#include "txn/write_txn.h"

namespace orvanta::sql::catalog {

class Catalog;

// One check deferred to commit, queued on WriteTxn::pending_fk_checks (whose
// savepoints cut the queue back). The constraint is found again by these
// names at commit, so a constraint dropped or changed meanwhile is skipped.
struct DeferredFkCheck final : PendingFkCheck {
  std::string child_table;                   // the child table's stored name
  KeyBuffer child_key;                       // the child row's primary key (key encoding)
  std::vector<std::string> child_columns;    // the constraint's columns by name, in key order
  std::string referenced_table;              // ForeignKeyDef::foreign_table
  std::vector<std::string> referenced_columns;  // ForeignKeyDef::referred_columns (may be empty)

  DeferredFkCheck(std::string child_table, KeyBuffer child_key, std::vector<std::string> child_columns,
                  std::string referenced_table, std::vector<std::string> referenced_columns);
};

// The record for constraint `fk` of `child` and a row whose primary key is
// `child_key`, ready to push onto the transaction's queue.
std::unique_ptr<DeferredFkCheck> make_deferred_fk_check(const TableSchema& child, const ForeignKeyDef& fk,
                                                        KeyBuffer child_key);

// Verifies one child row (all columns of `child`, in column order) against
// one of its constraints. `key` is scratch space owned by the caller.
Result<void, SqlError> check_foreign_key_parent(WriteTxn& txn, const Catalog& catalog, const ForeignKeyDef& fk,
                                                std::span<const Value> row, KeyBuffer& key);

// Takes the transaction's queue (leaving it empty) and runs every record in
// queue order: a record whose child table or constraint no longer exists, or
// whose child row was deleted since, is skipped; the first violation ends the
// run and is returned.
Result<void, SqlError> check_deferred_foreign_keys(WriteTxn& txn, const Catalog& catalog);

// Empties `key`, then appends each row value at `positions[i]` under
// `options[i]`, for i below the shorter length.
void encode_fk_key(std::span<const Collation> options, std::span<const std::uint16_t> positions,
                   std::span<const Value> row, KeyBuffer& key);

// "FOREIGN KEY constraint violated: <label>".
SqlError fk_violation(std::string_view label);

}  // namespace orvanta::sql::catalog
