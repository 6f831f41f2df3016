/*
 * Lays a logical row into its table's physical slots and encodes it, and rewrites an entry with
 * fewer slots than the schema by decoding it to a logical row and sending that through the same
 * encoding.
 */
#include "sql/rows/table_row.h"

#include "common/internal_error.h"
#include "sql/rows/decode_plan.h"
#include "sql/rows/row_encoding.h"

namespace orvanta::sql {

Result<void, SqlError> encode_table_row(const TableSchema& schema, std::span<const Value> row, Bytes& out) {
  if (row.size() != schema.columns.size()) unreachable("row width differs from its table");
  std::vector<Value> slots(schema.physical_slot_count());
  const auto& positions = schema.non_key_positions();
  const auto& slot_of = schema.non_key_physical_positions();
  for (std::size_t k = 0; k < positions.size(); ++k) {
    const TableColumn& column = schema.columns[positions[k]];
    if (column.generated_kind == GeneratedKind::Virtual) continue;
    // The two lists run in parallel: if non-key column 2 sits in slot 3, slots[3] takes row[2].
    // Dropped slots are never assigned.
    slots[slot_of[k]] = row[positions[k]];
  }
  return encode_row(slots, out);
}

Result<bool, SqlError> upgrade_stored_row(const TableSchema& schema,
                                          std::span<const std::uint8_t> key,
                                          std::span<const std::uint8_t> value,
                                          const ColumnEvalContext& ctx, Bytes& out) {
  // The count is read only from a value of at least two bytes. A value with 3 slots under a schema
  // with 5 goes on to the rewrite.
  if (value.size() >= 2 && row_slot_count(value) >= schema.physical_slot_count()) return false;
  // VIRTUAL columns are stored as NULL, so they need not be computed.
  std::vector<std::size_t> stored;
  for (std::size_t p = 0; p < schema.columns.size(); ++p) {
    if (schema.columns[p].generated_kind != GeneratedKind::Virtual) stored.push_back(p);
  }
  const DecodePlan plan = plan_column_decode(schema, stored, ctx.exprs);
  std::vector<Value> row(schema.columns.size());
  ORV_CHECK(decode_row_with_virtuals(plan, key, value, row, ctx));
  ORV_CHECK(encode_table_row(schema, row, out));
  return true;
}

}  // namespace orvanta::sql
