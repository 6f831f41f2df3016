/*
 * Rearranges a row from logical column order into the schema's physical slot order and hands the
 * slots to encode_row.
 */
#include "sql/table_row.h"

#include "common/internal_error.h"
#include "sql/row_encoding.h"

namespace orvanta::sql {

void encode_table_row(const TableSchema& schema, std::span<const Value> row, Bytes& out) {
  if (row.size() != schema.columns.size()) unreachable("row width differs from its table");
  std::vector<Value> slots(schema.physical_slot_count());
  const auto& positions = schema.non_key_positions();
  const auto& slot_of = schema.non_key_physical_positions();
  for (std::size_t k = 0; k < positions.size(); ++k) {
    const TableColumn& column = schema.columns[positions[k]];
    if (column.generated_kind == GeneratedKind::Virtual) continue;
    // The two lists run in parallel: with positions {0, 2} and slot_of {0, 3}, k = 1 puts column 2
    // into slot 3.
    slots[slot_of[k]] = row[positions[k]];
  }
  encode_row(slots, out);
}

}  // namespace orvanta::sql
