// CREATE TABLE: a lowered CREATE TABLE statement in, a new table out.
//
// Layer: sql/ddl. `execute_create_table` validates the definition, builds the
// TableSchema (names lower-cased; every primary-key column NOT NULL), adds the
// indexes its UNIQUE constraints, its primary key and its foreign keys need,
// creates the table's tree and one tree per index in the write transaction,
// stores the schema as a row of "_schema" and installs it in the session
// catalog. The catalog changes last, after every tree and row write has
// succeeded, so a failed statement leaves the catalog untouched; its tree
// writes stay in the transaction for the statement road to roll back.
//
// Indexes added here are plain ordered indexes over columns:
//   UNIQUE (cols)            "__uq_<table>_<k>" (k: 0-based position among the
//                            statement's UNIQUE constraints), or the
//                            constraint's own name; unique
//   collated primary key     "__pk_<table>" (TEXT NOCASE/RTRIM or INTERVAL key
//                            column); unique
//   foreign key (cols)       "__fk_<table>_<fk name or position>" unless an
//                            index already covers exactly those columns
// A taken "__pk_"/"__fk_" name gets "_1", "_2", ... appended. Each index lives
// in the tree "__idx_<table>_<index>".
//
// TEMP tables: the caller (the statement dispatcher) passes the statement with
// `name` already replaced by the internal name "__temp_<session id>_<lower-
// cased name>" (temp_table_internal_name); this executor treats it like any
// other table and does not read `temporary`. After success the caller adds
// the alias (Catalog::insert_temp_alias) and remembers the internal name so
// that closing the connection drops it (queue_temp_table_drops,
// sql/catalog/temp_drops.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"

namespace orvanta {
class WriteTxn;
}

namespace orvanta::sql {
struct Expr;
}

namespace orvanta::sql::frontend {
struct CreateTableStmt;
struct UniqueIndexDef;
struct ColumnSpec;
}  // namespace orvanta::sql::frontend

namespace orvanta::sql::catalog {
class Catalog;
}

namespace orvanta::sql::ddl {

enum class CreateTableOutcome : std::uint8_t {
  Created,
  AlreadyExists,  // IF NOT EXISTS over a name in use: nothing was written
};

// Runs CREATE TABLE in `txn` against the session catalog. Errors, in the
// order the checks run: ViewAlreadyExists, TableAlreadyExists,
// PrimaryKeyRequired, DuplicateColumn, "schema exceeds 65535 logical
// columns", GeneratedColumnReference, ColumnNotFound / DuplicateColumn of the
// primary key, "encoded row exceeds 32767 physical columns", ColumnNotFound of
// a foreign-key or UNIQUE column, IndexAlreadyExists, "FOREIGN KEY references
// non-existent table '<t>'" and the foreign-key target checks (Unsupported),
// storage errors.
Result<CreateTableOutcome, SqlError> execute_create_table(WriteTxn& txn, catalog::Catalog& catalog,
                                                          const frontend::CreateTableStmt& stmt);

// "__temp_<session id>_<name lower-cased>".
std::string temp_table_internal_name(std::uint64_t session_id, std::string_view name);

// ---- building blocks shared with ALTER TABLE and CREATE MATERIALIZED VIEW ----

// The stored column of a column definition (name lower-cased).
TableColumn build_column(const frontend::ColumnSpec& spec, std::uint16_t position);

// Creates "_schema" when missing.
Result<void, SqlError> ensure_catalog_table(WriteTxn& txn);

// A generated column may not refer to another generated column
// (GeneratedColumnReference naming the referring column); itself is allowed.
Result<void, SqlError> check_generated_column_references(const std::vector<TableColumn>& columns);

// Appends the lower-cased names of the columns `expr` refers to, in visiting
// order (duplicates kept). Column references, both sides of operators, unary
// operands, CAST operands, function arguments and FILTER, CASE parts and
// COALESCE arguments are visited; every other form contributes nothing.
void collect_column_references(const Expr& expr, std::vector<std::string>& names);

// The UNIQUE constraint indexes and the primary-key equality index.
Result<void, SqlError> add_unique_constraint_indexes(const catalog::Catalog& catalog, TableSchema& schema,
                                                     const std::vector<frontend::UniqueIndexDef>& uniques);

// Every foreign key must reference an existing table whose referenced columns
// are backed by its primary key or a unique index (Unsupported otherwise).
Result<void, SqlError> validate_foreign_key_targets(const catalog::Catalog& catalog, const TableSchema& schema);

// Adds, creates and fills the referencing-side index each foreign key needs.
Result<void, SqlError> add_foreign_key_indexes(WriteTxn& txn, const catalog::Catalog& catalog,
                                               TableSchema& schema);

// Creates the tree of every index of the schema, in index order
// (catalog::create_index_tree).
Result<void, SqlError> create_index_trees(WriteTxn& txn, const catalog::Catalog& catalog, const TableSchema& schema);

}  // namespace orvanta::sql::ddl
