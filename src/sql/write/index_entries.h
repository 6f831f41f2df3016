// Secondary-index entries of a newly written row.
//
// Layer: sql/write. Every index of a table is a tree of its own named
// "__idx_" + table + "_" + index (names as stored, byte for byte). Entry
// layouts are those of sql/rows/index_key.h; a unique index shows a violation by an
// entry key that already existed, so no lookup precedes the insert. Rows with
// a NULL in a plain-column key part never collide (the primary key is part of
// their entry key).
#pragma once

#include <optional>
#include <span>

#include "common/result.h"
#include "sql/rows/key_encoding.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"
#include "sql/value/value.h"

namespace orvanta {
class WriteTxn;
}

namespace orvanta::sql::write {

// Adds the entries of a row just written under its primary key to every index
// of the table, in the schema's index order. `row` holds every column in
// logical order (VIRTUAL columns an index reads already computed), `keys` the
// primary-key values in key order. A collision of a unique index fails with
// UniqueViolation naming the index, or DuplicateKey for the index that backs
// the primary key; the entries of earlier indexes stay written for the
// statement's caller to roll back. A full-text or GIN index gets one entry
// per term of the row's indexed value (sql/rows/inverted_terms.h); ANN
// indexes have no per-row entries.
Result<void, SqlError> add_row_index_entries(WriteTxn& txn, const TableSchema& schema,
                                             std::span<const Value> row,
                                             std::span<const Value> keys);

// The same for one index of the table.
Result<void, SqlError> add_index_entry(WriteTxn& txn, const TableSchema& schema, const IndexSchema& index,
                                       std::span<const Value> row, std::span<const Value> keys);

// The entry of a row in one BTree index into `key` and `value` (both emptied
// first): false, with nothing written, when a partial index's predicate
// leaves the row out.
Result<bool, SqlError> ordered_index_entry(const TableSchema& schema, const IndexSchema& index,
                                           std::span<const Value> row, std::span<const Value> keys,
                                           KeyBuffer& key, KeyBuffer& value);

// Where a row stands in one BTree index: its entry key, or none when a
// partial index's predicate leaves the row out. `holds_null`, when given, is
// set for a unique index whose key holds a NULL (such an entry collides with
// no other row).
Result<std::optional<KeyBuffer>, SqlError> index_entry_key(const TableSchema& schema, const IndexSchema& index,
                                                           std::span<const Value> row,
                                                           std::span<const Value> keys,
                                                           bool* holds_null = nullptr);

// Removes the entry of a row (every column, logical order; `keys` its
// primary-key values) from one index, or every term entry of an inverted
// index (the terms recomputed from the same value); a row the index leaves
// out has none. A missing entry is no error.
Result<void, SqlError> remove_index_entry(WriteTxn& txn, const TableSchema& schema, const IndexSchema& index,
                                          std::span<const Value> row, std::span<const Value> keys);

// Removes the entries of several rows (`rows[i]` with primary-key values
// `keys[i]`) from one BTree index as remove_index_entry does row after row,
// when their entry keys come out strictly ascending in that order: then
// leaf by leaf in one pass, to the same bytes. False, with nothing removed,
// when they do not or the index is no BTree index.
Result<bool, SqlError> remove_ascending_index_entries(WriteTxn& txn, const TableSchema& schema,
                                                      const IndexSchema& index,
                                                      std::span<const Row> rows,
                                                      std::span<const Row> keys);

}  // namespace orvanta::sql::write
