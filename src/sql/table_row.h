// The row value of a table row: its non-key columns laid into the schema's
// physical slots (dropped slots and VIRTUAL generated columns stay NULL).
//
// Layer: sql (encoding).
#pragma once

#include <span>

#include "sql/table_schema.h"
#include "sql/value.h"

namespace orvanta::sql {

// `row` holds every column in logical order; `out` receives the encoded value.
void encode_table_row(const TableSchema& schema, std::span<const Value> row, Bytes& out);

}  // namespace orvanta::sql
