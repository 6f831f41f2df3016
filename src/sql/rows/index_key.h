// Entries of ordered secondary indexes: key and value bytes of one row.
//
// Layer: sql (encoding). Items are key-encoding items (key_encoding.h); k are
// the index key values, p the primary-key values in key order:
//
//   INDEX                          KEY BYTES            VALUE BYTES
//   not unique                     items(k) items(p)    empty
//   unique, no key value NULL      items(k)             items(p)
//   unique, some key value NULL    items(k) items(p)    empty, or items(p) when every
//                                                       NULL came from an expression key
//
// A plain-column key with collation byte 1, 2 or 3 is encoded under it
// (encode_index_key_value: TEXT by its collation key, INTERVAL canonical under
// 3); Binary columns and expression keys use encode_key_value. Appending the
// primary key keeps non-unique keys distinct and lets NULL-holding unique keys
// coexist.
//
// Example: a unique index on a, row (pk 7, a 5): key 04 81 05, value 04 81 07;
// with a NULL in a: key 00 04 81 07, value empty.
#pragma once

#include <span>
#include <vector>

#include "common/result.h"
#include "sql/value/expr_services.h"
#include "sql/rows/key_encoding.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"
#include "sql/value/value.h"

namespace orvanta::sql {

// Clears `out` and writes the entry key from the index's key values, one per
// key part in order (row values for plain columns, evaluated values for
// expressions). Returns true when the index is unique and a key value is NULL;
// the key encoder's error for a value no key can hold.
Result<bool, SqlError> encode_index_entry_key(const IndexSchema& index, std::span<const Value> key_values,
                                              std::span<const Value> primary_key, KeyBuffer& out);

// The entry key of a pure column index straight from the row values.
Result<bool, SqlError> index_key_from_columns(const IndexSchema& index, std::span<const Value> row,
                                              std::span<const Value> primary_key, KeyBuffer& out);
// The entry key of any index: a pure column index as above, otherwise over the
// evaluated key values (collect_index_key_values). Returns the same flag.
Result<bool, SqlError> index_key_from_columns(const IndexSchema& index, const RowScope& row,
                                              std::span<const Value> primary_key,
                                              const ColumnEvalContext& ctx, KeyBuffer& out);

// The value of each key part over the row: a plain column's row value, an
// expression's evaluated value; the first error ends the collection.
Result<std::vector<Value>, SqlError> collect_index_key_values(const IndexSchema& index,
                                                              const RowScope& row,
                                                              const ColumnEvalContext& ctx);

// Whether a row belongs in a partial index: true without a predicate, else
// predicate_admits_row of the predicate evaluated over the row.
Result<bool, SqlError> eval_index_predicate(const IndexSchema& index, const RowScope& row,
                                            const ColumnEvalContext& ctx);

// The entry value: empty for a non-unique index; for a unique index the
// primary-key items unless a plain-column key value is NULL.
Result<KeyBuffer, SqlError> index_key_values(const IndexSchema& index, std::span<const Value> row,
                           std::span<const Value> primary_key);
// The same into `out` (emptied first), for callers that reuse one buffer row
// after row.
Result<void, SqlError> index_key_values(const IndexSchema& index, std::span<const Value> row,
                                        std::span<const Value> primary_key, KeyBuffer& out);

// Whether a partial-index predicate's result admits the row: NULL, FALSE and
// INTEGER 0 do not; every other value does.
bool predicate_admits_row(const Value& result);

}  // namespace orvanta::sql
