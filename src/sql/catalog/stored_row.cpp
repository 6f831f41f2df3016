/*
 * Rebuilds a full row from a table entry's key and value bytes, and encodes key columns back into
 * key bytes. Decoding starts from a row of NULLs, then runs in a fixed order: key columns, stored
 * cells, defaults for slots the row lacks, virtual columns. The steps share one row buffer, and
 * each relies on what the earlier ones wrote. The slot count returned by the cell step tells the
 * default step where to begin.
 */
#include "sql/catalog/stored_row.h"

#include "common/endian.h"
#include "common/internal_error.h"
#include "sql/rows/decode_plan.h"
#include "sql/rows/row_encoding.h"
#include "sql/value/value_cast.h"

namespace orvanta::sql::catalog {

namespace {

using Span = std::span<const std::uint8_t>;

// Key values have no offsets of their own: each decode reports the bytes it consumed, and that sum
// locates the next one. Values therefore have to be read in primary_key_positions() order, not
// column order.
Result<void, SqlError> decode_key_columns(std::vector<Value>& row, const TableSchema& schema, Span key) {
  std::size_t at = 0;
  for (std::size_t position : schema.primary_key_positions()) {
    DecodedKeyValue one = ORV_TRY(decode_key_value(key.subspan(at)));
    if (position >= row.size()) unreachable("primary-key position outside the row");
    row[position] = std::move(one.value);
    at += one.consumed;
  }
  return {};
}

// The cells of the row value; returns the number of slots the row was written with.
Result<std::size_t, SqlError> decode_cells(std::vector<Value>& row, const TableSchema& schema, Span value) {
  if (value.size() < 2) return std::unexpected(invalid_value("row data too short"));
  const std::uint16_t header = load_u16_le(value.data());
  // The low 15 bits count the cells, and the bitmap takes one bit per cell, rounded up to bytes.
  // With 10 cells it fills (10 + 7) / 8 = 2 bytes, so the first cell starts at offset 4.
  const std::size_t cells = header & 0x7FFF;
  const bool compact = (header & kCompactCellFlag) != 0;
  const std::size_t bitmap = (cells + 7) / 8;
  if (value.size() < 2 + bitmap) return std::unexpected(invalid_value("truncated null bitmap"));
  const std::vector<std::size_t>& slots = schema.physical_to_logical();
  std::size_t pos = 2 + bitmap;
  for (std::size_t i = 0; i < cells; ++i) {
    // A set bit means no cell bytes follow, so `pos` stays put and the row entry keeps what it
    // had: NULL, or the value read from the key. Cell 9 is bit 1 of byte 3.
    if ((value[2 + i / 8] >> (i % 8)) & 1) continue;
    const CellSpan cell = ORV_TRY(row_column_span(value, pos, compact));
    // Advances before the skip below, since a cell at a dropped or unknown slot still occupies
    // bytes; otherwise the next cell would be read from the wrong offset.
    pos = cell.next;
    if (i >= slots.size() || slots[i] == kDroppedSlot) continue;
    if (slots[i] >= row.size()) unreachable("physical slot maps outside the row");
    row[slots[i]] = ORV_TRY(decode_column_value(cell.code, value.subspan(cell.payload_offset, cell.payload_size)));
  }
  return cells;
}

Result<void, SqlError> fill_added_columns(std::vector<Value>& row, const TableSchema& schema,
                                          std::size_t stored_slots, const ColumnEvalContext& ctx) {
  const std::vector<std::size_t>& slots = schema.physical_to_logical();
  // A row written with 3 slots under a schema of 5 gets defaults for slots 3 and 4 only. A NULL
  // stored in slots 0 to 2 stays NULL, and an added column without a DEFAULT does too.
  for (std::size_t i = stored_slots; i < slots.size(); ++i) {
    if (slots[i] == kDroppedSlot) continue;
    const TableColumn& c = schema.columns[slots[i]];
    if (!c.default_expr) continue;
    row[slots[i]] = ORV_TRY(eval_generated_column(c.default_expr, c.data_type, c.nullable, c.name,
                                                  schema.strict, ctx));
  }
  return {};
}

Result<void, SqlError> compute_virtual_columns(std::vector<Value>& row, const TableSchema& schema,
                                               const ColumnEvalContext& ctx) {
  const ColumnMap& names = schema.column_map();
  // Results go straight into the row, so an expression can see virtual columns computed earlier in
  // schema order, but not the results of later ones.
  for (const TableColumn& c : schema.columns) {
    if (c.generated_kind != GeneratedKind::Virtual) continue;
    if (!c.generated_expr) unreachable("VIRTUAL column without an expression");
    const RowScope scope{names, row};
    Value v = ORV_TRY(ctx.exprs.eval(*c.generated_expr, &scope, ctx.cancel));
    // VIRTUAL values are not held to NOT NULL here: writers never store them.
    if (!v.is_null()) v = ORV_TRY(coerce_to_column_type(std::move(v), c.data_type, schema.strict, c.name));
    row[c.position] = std::move(v);
  }
  return {};
}

}  // namespace

Result<void, SqlError> decode_table_row_into(std::vector<Value>& row, const TableSchema& schema,
                                             Span key, Span value, const ColumnEvalContext& ctx) {
  if (row.size() == schema.columns.size()) {
    // Later steps skip NULL cells without writing, so without this reset a reused buffer would
    // show values of the previous row.
    for (Value& v : row) v = Value();
  } else {
    row.assign(schema.columns.size(), Value());
  }
  ORV_CHECK(decode_key_columns(row, schema, key));
  const std::size_t stored_slots = ORV_TRY(decode_cells(row, schema, value));
  ORV_CHECK(fill_added_columns(row, schema, stored_slots, ctx));
  if (schema.has_virtual()) ORV_CHECK(compute_virtual_columns(row, schema, ctx));
  return {};
}

Result<std::vector<Value>, SqlError> decode_table_row(const TableSchema& schema, Span key, Span value,
                                                      const ColumnEvalContext& ctx) {
  std::vector<Value> row;
  row.reserve(schema.columns.size());
  ORV_CHECK(decode_table_row_into(row, schema, key, value, ctx));
  return row;
}

// Positions {2, 0} of a row (a, b, c) give the encoding of c followed by that of a. A key meant
// for decode_key_columns must list its positions in primary_key_positions() order.
void encode_row_key(std::span<const std::uint16_t> positions, std::span<const Value> row,
                    KeyBuffer& out) {
  out.clear();
  for (std::uint16_t p : positions) {
    if (p >= row.size()) unreachable("key position outside the row");
    encode_key_value(row[p], out);
  }
}

}  // namespace orvanta::sql::catalog
