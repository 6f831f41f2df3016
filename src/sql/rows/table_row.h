// The row value of a table row: its non-key columns laid into the schema's
// physical slots (dropped slots and VIRTUAL generated columns stay NULL).
//
// Layer: sql (encoding).
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"
#include "sql/value/expr_services.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"
#include "sql/value/value.h"

namespace orvanta::sql {

// `row` holds every column in logical order; `out` receives the encoded value,
// or the row encoder's error for a value no row can hold.
Result<void, SqlError> encode_table_row(const TableSchema& schema, std::span<const Value> row, Bytes& out);

// Brings a stored entry written before columns were added up to the schema's
// slot count, for the paths that rewrite rows. False when the value already
// has every slot (`out` untouched); otherwise the row is decoded in full
// (missing columns from their DEFAULT), re-encoded into `out`, and true.
Result<bool, SqlError> upgrade_stored_row(const TableSchema& schema,
                                          std::span<const std::uint8_t> key,
                                          std::span<const std::uint8_t> value,
                                          const ColumnEvalContext& ctx, Bytes& out);

}  // namespace orvanta::sql
