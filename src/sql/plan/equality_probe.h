// Equality probes of a secondary index: the rows of a table whose column
// equals any of a few values, read through a B-tree index whose first key
// part is that column instead of by a walk of the whole table.
//
// Layer: sql/plan. The values become index key prefixes as the point probes
// of a listing do (probe_keys, index_probes.h); the rows come back in
// primary-key order, each once, so they stand as a walk of the table would
// give them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "sql/plan/entry_source.h"
#include "sql/rows/key_encoding.h"
#include "sql/rows/table_schema.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::plan {

class RowFilter;

// The index that serves `column = value` under `collation`: a full (not
// partial) B-tree index whose first key part is the plain column under the
// column's own collation, which must be `collation`; a unique one first.
// None when no index serves it.
const IndexSchema* equality_probe_index(const TableSchema& table, std::size_t column, Collation collation);

// The rows whose index entries start with one of `prefixes` (ascending,
// distinct), in primary-key order, each once, shaped as a table walk decoding
// through `decoder` shapes them (room for `row_capacity` values in each).
// None when the entries reached pass `max_rows`: a walk is then cheaper.
// An entry whose table row is missing is DatabaseCorrupted.
Result<std::optional<std::vector<Row>>, SqlError> fetch_equality_probes(EntrySource& source, const TableSchema& table,
                                                                        const IndexSchema& index,
                                                                        std::span<const KeyBuffer> prefixes,
                                                                        const RowFilter& decoder,
                                                                        std::size_t row_capacity,
                                                                        std::size_t max_rows,
                                                                        const CancelFlag* cancel);

}  // namespace orvanta::sql::plan
