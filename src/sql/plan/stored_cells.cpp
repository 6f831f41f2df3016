/*
 * Works out once where a table's leading cells lie in a stored row, then reads chosen cells of
 * many rows at those offsets. The planner gives up when a dropped or variable-width slot makes an
 * offset unknowable; the reader checks each row against the plan and answers false when the layout
 * differs, before or after some cells were stored.
 */
#include "sql/plan/stored_cells.h"

#include "common/endian.h"
#include "sql/rows/row_encoding.h"

namespace orvanta::sql::plan {

std::optional<FixedCells> plan_fixed_cells(const TableSchema& table, std::span<const std::uint16_t> slots,
                                           std::span<const std::size_t> targets) {
  if (slots.empty()) return std::nullopt;
  const std::size_t slot_count = table.physical_slot_count();
  if (slot_count > kMaxRowSlots) return std::nullopt;
  FixedCells plan;
  plan.expected_header = static_cast<std::uint16_t>(slot_count | kCompactCellFlag);
  // Two bytes of header word, then one null bit per slot rounded up to bytes: 10 slots give a
  // 2-byte bitmap and a header of 4.
  plan.header_len = 2 + (slot_count + 7) / 8;
  plan.null_mask.assign((slot_count + 7) / 8, 0);
  const std::size_t last = slots.back();
  std::size_t offset = 0;
  std::size_t next_wanted = 0;
  for (std::size_t s = 0; s <= last; ++s) {
    const std::size_t position = table.physical_to_logical()[s];
    if (position == kDroppedSlot) return std::nullopt;
    const auto code = static_cast<std::uint8_t>(storage_code_of(table.columns[position].data_type.tag()));
    FixedCell cell;
    cell.offset = offset;
    cell.code = code;
    if (is_fixed_width_code(code)) {
      cell.width = fixed_width_of(code);
    } else if (s != last) {
      return std::nullopt;  // the cells after it move with its length
    }
    // One forward pass pairs slots with targets, so a slot out of ascending order or repeated
    // would block the match of those after it.
    if (next_wanted < slots.size() && slots[next_wanted] == s) cell.target = targets[next_wanted++];
    plan.null_mask[s / 8] |= static_cast<std::uint8_t>(1u << (s % 8));
    // The extra byte is the storage code before each payload: after an 8-byte cell at offset 0 the
    // next starts at 9.
    offset += 1 + cell.width;
    plan.cells.push_back(cell);
  }
  return plan;
}

Result<bool, SqlError> read_fixed_cells(const FixedCells& plan, EntryBytes value, std::span<Value> out) {
  if (value.size() < plan.header_len || value.size() < 2) return false;
  if (load_u16_le(value.data()) != plan.expected_header) return false;
  for (std::size_t i = 0; i < plan.null_mask.size(); ++i) {
    if ((plan.null_mask[i] & value[2 + i]) != 0) return false;
  }
  auto abandon = [&] {
    for (const FixedCell& c : plan.cells) {
      if (c.target) out[*c.target] = Value();
    }
    return false;
  };
  for (const FixedCell& c : plan.cells) {
    const std::size_t p = plan.header_len + c.offset;
    if (value.size() <= p || value[p] != c.code) return abandon();
    std::size_t start = p + 1;
    std::size_t size = c.width;
    // Width 0 means the length is in the row. The check above ensures start is at most the value's
    // size, so these subtractions cannot wrap.
    if (size == 0) {
      if (value.size() - start < 4) return abandon();
      size = load_u32_le(value.data() + start);
      start += 4;
    }
    if (value.size() - start < size) return abandon();
    if (c.target) out[*c.target] = ORV_TRY(decode_column_value(c.code, value.subspan(start, size)));
  }
  return true;
}

}  // namespace orvanta::sql::plan
