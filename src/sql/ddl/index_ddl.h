// CREATE INDEX, DROP INDEX and REINDEX.
//
// Layer: sql/ddl. All three run inside the caller's write transaction. CREATE
// and DROP INDEX do not undo their own partial writes (the statement road
// rolls the transaction back and restores the catalog); REINDEX takes a
// savepoint and a catalog snapshot of its own, so that a failed rebuild leaves
// the caller's transaction usable.
//
// An index lives in the tree "__idx_<table>_<index>" (the table's stored
// name, the lower-cased index name). The catalog changes last, after every
// tree and "_schema" write succeeded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "sql/rows/index_build_row.h"
#include "sql/rows/table_schema.h"
#include "sql/value/sql_error.h"

namespace orvanta {
class ReadTxn;
class WriteTxn;
}
namespace orvanta::sql::frontend {
struct CreateIndexStmt;
struct DropIndexStmt;
struct ReindexTarget;
}  // namespace orvanta::sql::frontend
namespace orvanta::sql::catalog {
class Catalog;
}

namespace orvanta::sql::ddl {

// The index definition of a statement checked against its table: column
// keys resolved (ColumnNotFound, "cannot CREATE INDEX on VIRTUAL generated
// column '<c>'", "collations are not supported by type <T>"), expression keys
// under BINARY only, ANN filter columns resolved and de-duplicated.
Result<IndexSchema, SqlError> validate_index_definition(const frontend::CreateIndexStmt& stmt,
                                                        const TableSchema& table, std::string name);

// Index entries collected on a read snapshot before the write transaction of
// a concurrent CREATE INDEX. They stand for the table only while the commit
// generation is still the snapshot's.
struct PrebuiltIndexEntries {
  KeyValueBatch batch;
  std::uint64_t generation = 0;
};

// The snapshot phase of CREATE INDEX CONCURRENTLY: the table as the snapshot
// holds it (TableNotFound, name as written), the definition checked and every
// row's entries collected. Nothing when the index already exists there (the
// write phase decides what that means), or when an ordered index's entries
// pass the sort's memory budget (the write phase builds it through sorted
// runs).
Result<std::optional<PrebuiltIndexEntries>, SqlError> prebuild_index_entries(ReadTxn& txn,
                                                                            const catalog::Catalog& catalog,
                                                                            const frontend::CreateIndexStmt& stmt);

// Builds the index over the table's rows and stores the extended schema.
// Entries prebuilt at the transaction's current generation are written as
// they are; otherwise the rows are read in this transaction.
// TableNotFound (name as written), IndexAlreadyExists (unless IF NOT EXISTS),
// the definition and build errors, "unique constraint violated on index
// '<ix>'", storage errors.
Result<void, SqlError> execute_create_index(WriteTxn& txn, catalog::Catalog& catalog,
                                            const frontend::CreateIndexStmt& stmt,
                                            std::optional<PrebuiltIndexEntries> prebuilt = std::nullopt);

// Drops the index and its tree unless the table's primary key or a foreign
// key needs it. IndexNotFound (unless IF EXISTS), the three refusals
// ("cannot drop index '<ix>': required to enforce the primary key of '<t>'",
// "... required to enforce a foreign key on '<t>'", "... required by a
// reference to '<t>'"), storage errors.
Result<void, SqlError> execute_drop_index(WriteTxn& txn, catalog::Catalog& catalog,
                                          const frontend::DropIndexStmt& stmt);

// Rebuilds every index of every table, of one table, or one index, all or
// nothing within the caller's transaction; rebuilding tables also gives
// INTERVAL columns and keys their length collation and ends with the
// constraint-index pass. A cancellation noticed at the end fails it too.
Result<void, SqlError> execute_reindex(WriteTxn& txn, catalog::Catalog& catalog,
                                       const frontend::ReindexTarget& target);

}  // namespace orvanta::sql::ddl
