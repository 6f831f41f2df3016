// Stored-row decoding: one table entry (key: the primary-key values in key
// encoding; value: the row value of the other columns by physical slot) back
// into a full row, one value per column in column order.
//
// Layer: sql/catalog. Rows are never rewritten when a column is added or
// dropped, so this is where an old row meets the current definition: cells at
// dropped slots are skipped, as are cells past the slots the schema knows;
// columns added after the row was written take their DEFAULT (evaluated anew
// for every row, coerced, NOT NULL checked); VIRTUAL generated columns are
// computed last from the row decoded so far. Expressions are evaluated
// through the expression services of `ctx`.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "sql/value/expr_services.h"
#include "sql/rows/key_encoding.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"
#include "sql/value/value.h"

namespace orvanta::sql::catalog {

// "row data too short" for a value under 2 bytes, "truncated null bitmap" when
// the bitmap does not fit; cell, key and evaluation errors unchanged.
Result<std::vector<Value>, SqlError> decode_table_row(const TableSchema& schema,
                                                      std::span<const std::uint8_t> key,
                                                      std::span<const std::uint8_t> value,
                                                      const ColumnEvalContext& ctx);
// The same into a buffer reused across rows; on failure it holds a partial
// row that the caller discards.
Result<void, SqlError> decode_table_row_into(std::vector<Value>& row, const TableSchema& schema,
                                             std::span<const std::uint8_t> key,
                                             std::span<const std::uint8_t> value,
                                             const ColumnEvalContext& ctx);

// Clears `out`, then appends the key encoding of row[p] for each listed
// position in order. A position outside the row is a broken invariant.
void encode_row_key(std::span<const std::uint16_t> positions, std::span<const Value> row,
                    KeyBuffer& out);

}  // namespace orvanta::sql::catalog
