// Constraint indexes and foreign-key validation.
//
// Layer: sql/catalog. The key encoding compares TEXT byte for byte and
// INTERVAL field by field, but SQL equality does not: under NOCASE and RTRIM
// different texts are equal, and 1 month equals 30 days. A primary key or a
// foreign key over such a column needs an index keyed under the declared
// equality (an "equality index"). This file decides when one is needed, which
// existing index counts as one, validates a foreign key against the table it
// references, and holds `ensure_constraint_indexes`, the pass at the end of
// every write-side catalog load that creates the missing primary-key equality
// indexes and child-side foreign-key indexes.
//
// Terms: a plain B-tree index is an unconditional BTree index whose key parts
// are all columns. The equality marker of a column is its collation for a
// TEXT column, IntervalLength for an INTERVAL column compared by length, and
// Binary otherwise.
//
// Automatic names: "__pk_<table>" for a primary-key equality index,
// "__fk_<table>_<fk name or position>" for a child-side foreign-key index;
// when taken, "_1", "_2", ... is appended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"

namespace orvanta {
class WriteTxn;
}

namespace orvanta::sql::catalog {

class Catalog;
struct CatalogSnapshot;

// The referenced side of a foreign key: column positions in the referenced
// table (in the order of `referred_columns`) and each column's equality marker.
struct ForeignKeyColumns {
  std::vector<std::uint16_t> positions;
  std::vector<Collation> markers;
};

// A resolved foreign key with what backs it: an index of the referenced table,
// or null when the primary key itself does.
struct ForeignKeyTarget {
  ForeignKeyColumns columns;
  const IndexSchema* backing = nullptr;
};

// Whether a column compares other than by its key bytes (TEXT with a collation
// other than Binary, INTERVAL compared by length).
bool needs_equality(const TableColumn& column);
// The column's equality marker.
Collation equality_marker(const TableColumn& column);
// Unconditional BTree with column keys only.
bool is_plain_btree(const IndexSchema& index);

// True when `index` is the table's primary-key equality index (false when no
// key column needs equality).
bool is_pk_equality_index(const TableSchema& table, const IndexSchema& index);

// The index whose stored name equals the ASCII-lower-cased `name` exactly.
const IndexSchema* find_index(const TableSchema& table, std::string_view name);

// A plain B-tree index: one column key part per position, with the collation
// at the same place (all Binary when `collations` is empty).
IndexSchema build_index_column_entries(std::string name, const std::vector<std::uint16_t>& positions,
                                       const std::vector<Collation>& collations, bool unique);

// Resolves the referenced columns ("column '<name>' not found") and checks the
// column counts ("foreign key column count mismatch").
Result<ForeignKeyColumns, SqlError> validate_foreign_key(const TableSchema& referenced,
                                                         const ForeignKeyDef& fk);
// What backs a resolved foreign key: a unique plain index over exactly the
// referenced columns with fitting collations, or null for the primary key
// (which needs its equality index when a key column needs equality).
Result<const IndexSchema*, SqlError> find_backing_index(const TableSchema& referenced,
                                                        const ForeignKeyColumns& columns);
// Both of the above.
Result<ForeignKeyTarget, SqlError> validate_foreign_keys(const TableSchema& referenced,
                                                         const ForeignKeyDef& fk);

// Whether `table` has a plain index over exactly the foreign key's columns
// whose collations fit the referenced columns' markers.
bool has_child_side_index(const TableSchema& table, const ForeignKeyDef& fk,
                          const std::vector<Collation>& markers);
bool is_child_side_index(const IndexSchema& index, const ForeignKeyDef& fk,
                         const std::vector<Collation>& markers);

// The tables the pass below would work on: one lacking its primary-key
// equality index; one with a foreign key that is broken or lacks a backing or
// child-side index.
std::optional<std::string> pending_fk_index_table(const Catalog& catalog);

// Creates, inside `txn`, the missing primary-key equality indexes and
// child-side foreign-key indexes of every table, fills them, stores the
// changed schemas and validates every foreign key. Nothing pending: nothing
// done (no snapshot). Otherwise the result is the snapshot of the catalog
// taken before the pass; on failure the transaction is rolled back to a
// savepoint and the catalog restored.
Result<std::optional<CatalogSnapshot>, SqlError> ensure_constraint_indexes(Catalog& catalog, WriteTxn& txn);

}  // namespace orvanta::sql::catalog
