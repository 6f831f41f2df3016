// A SELECT over joined base tables ordered by the first table's primary key
// under a LIMIT (a keyset page: `WHERE first.k > $1 ... ORDER BY first.k
// LIMIT n`), answered by walking the first table in key order from the bound
// the WHERE puts on its first key column, joining the walked rows a batch at
// a time through key lookups in the later tables, and stopping once LIMIT
// plus OFFSET joined rows passed the WHERE. A page then costs what its rows
// cost, not a read of every table.
//
// Layer: sql/select. The joined rows of a batch are hash_join's over the
// rows the lookups reach (keyed_fetch.h), in hash_join's order; since the
// walk follows the ORDER BY, the rows kept are the first rows of the sorted
// joined set, as on the collected road. Like a key-ordered scan under LIMIT,
// rows past the page and rows outside the key bound are never evaluated, so
// an error only they would raise is not met. Every error met here is
// returned; the caller may answer by another road instead.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "sql/frontend/query.h"
#include "sql/plan/entry_source.h"
#include "sql/rows/table_schema.h"
#include "sql/select/join/join_key_table.h"
#include "sql/select/query_result.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::select {

struct OrderedJoinInput {
  plan::EntrySource* source = nullptr;
  std::span<const TableSchema> tables;                 // FROM order, all base tables
  std::span<const std::vector<std::size_t>> columns;  // per table: positions to decode, ascending
  std::span<const std::size_t> starts;                 // per table: its first scope position
  std::span<const JoinKeySpec* const> keys;            // per join: its key pairs
  std::span<const TableColumn> scope;                  // every table's columns, FROM order
  const frontend::SelectStmt* select = nullptr;
  const CancelFlag* cancel = nullptr;
};

// Whether the statement has the shape (decided once per statement): INNER,
// CROSS or LEFT joins each with a key pair on the joined table's INTEGER
// primary key; a plain projection (no grouping, DISTINCT or window) under a
// LIMIT; an ORDER BY of leading primary-key columns of the first table,
// ascending, under the binary collation.
bool ordered_join_shape(const OrderedJoinInput& in);

// The statement's result; none when the walk does not serve this run (its
// LIMIT or OFFSET is not a count, or a later table is too small or a key
// value of another type would make the lookups the costlier road).
Result<std::optional<QueryResult>, SqlError> walk_ordered_join(const OrderedJoinInput& in);

}  // namespace orvanta::sql::select
