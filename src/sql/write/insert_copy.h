// The bulk table copy: INSERT INTO t SELECT * FROM s between two tables of
// one physical layout, as stored key and value pairs instead of full rows.
//
// Layer: sql/write. The gate (bulk_copy_tables) admits only statements whose
// table road would do nothing but write each source row unchanged: no ON
// CONFLICT, RETURNING or WITH; a plain SELECT of every source column in order;
// a target without index, foreign key, CHECK or trigger; the same columns,
// types, collations, key, stored slots and strict flag, no DEFAULT or
// generated column, no dropped slot, no nullable source column feeding a NOT
// NULL one. A failed gate is no error: the table road runs the statement.
//
// Rows whose key and cells already carry the target's declared types are
// copied byte for byte after a structural check; others (rows stored before
// an ADD COLUMN, ARRAY and VECTOR cells, cells of another stored type) are
// decoded, converted and encoded again. Rows go to the target in batches of
// at most 4096 rows or 256 KiB, in source key order; the source walk resumes
// after the last copied key, so a batch's writes never run under an open
// cursor of the source.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "sql/rows/table_schema.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"
#include "sql/write/write_result.h"

namespace orvanta {
class WriteTxn;
}
namespace orvanta::sql::frontend {
struct InsertStmt;
struct SelectStmt;
}
namespace orvanta::sql::catalog {
class Catalog;
}

namespace orvanta::sql::write {

// The source and target of an admitted copy, both as the catalog holds them.
struct BulkCopyTables {
  const TableSchema* source = nullptr;
  const TableSchema* target = nullptr;
};

// The tables of a statement the bulk gate admits, or none.
std::optional<BulkCopyTables> bulk_copy_tables(const catalog::Catalog& catalog,
                                               const frontend::InsertStmt& stmt);

// A SELECT that reads one table as it stands: one FROM table and no join,
// DISTINCT, WHERE, ORDER BY, LIMIT, OFFSET, GROUP BY or HAVING.
bool is_plain_table_select(const frontend::SelectStmt& s);

// A plain table of the catalog stored under exactly the lower-cased name (no
// view, materialized view, system or scoped table), or null.
const TableSchema* plain_table(const catalog::Catalog& catalog, std::string_view lowered);

// Whether the table has a trigger that fires.
bool has_enabled_triggers(const catalog::Catalog& catalog, const std::string& table);

// Whether two tables store rows the same way (the layout half of the gate).
bool same_table_layout(const TableSchema& source, const TableSchema& target);

// One pass's rows: the target keys and values back to back in `bytes`; per
// row the offset where its key ends and where its value ends.
struct CopyBatch {
  Bytes bytes;
  std::vector<std::pair<std::size_t, std::size_t>> entries;

  static constexpr std::size_t kMaxRows = 4096;
  static constexpr std::size_t kMaxBytes = 262144;

  void push(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value);
  bool full() const noexcept { return entries.size() >= kMaxRows || bytes.size() >= kMaxBytes; }
  void clear() noexcept {
    bytes.clear();
    entries.clear();
  }
};

// Copies every row of the admitted source into the target; the count of
// copied rows. A key already in the target fails with DuplicateKey; rows of
// earlier batches stay written for the caller's rollback.
Result<WriteResult, SqlError> copy_table_rows(WriteTxn& txn, catalog::Catalog& catalog,
                                              const BulkCopyTables& tables);

}  // namespace orvanta::sql::write
