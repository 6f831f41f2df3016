// Reading chosen stored cells of a row value at fixed offsets, without
// walking the cells before them.
//
// Layer: sql/plan. A plan is made once per statement from the table's layout:
// when every slot up to the last wanted one is declared with a fixed-width
// type (the last wanted slot may also be length-prefixed), each of those
// cells starts at a known offset in a row written with the current layout and
// no NULL among them. A row qualifies only when its header word is the
// expected one, its null bitmap shows none of those slots NULL, and every
// cell up to the last wanted one carries its declared storage code and ends
// inside the value; any other row (written before a column was added, holding
// a NULL, a cell of another type, a value ending early) is not an error: the
// caller decodes it the general way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/endian.h"
#include "common/result.h"
#include "sql/plan/entry_source.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"
#include "sql/value/value.h"

namespace orvanta::sql::plan {

struct FixedCell {
  std::size_t offset = 0;     // from the end of the null bitmap
  std::size_t width = 0;      // payload bytes; 0: a u32 length prefix
  std::uint8_t code = 0;      // the storage code the cell must carry
  std::optional<std::size_t> target;  // output position; none: only checked
};

struct FixedCells {
  std::size_t header_len = 0;  // header word and null bitmap
  std::uint16_t expected_header = 0;
  std::vector<std::uint8_t> null_mask;  // per bitmap byte: the slots read
  std::vector<FixedCell> cells;         // slot order, up to the last wanted slot
};

// The plan for the ascending `slots` with their output `targets`; none when
// the layout gives them no fixed offsets.
std::optional<FixedCells> plan_fixed_cells(const TableSchema& table, std::span<const std::uint16_t> slots,
                                           std::span<const std::size_t> targets);

// Stores the wanted cells of `value` into their targets of `out` and answers
// true; false (out's targets NULL again) when the row does not qualify. A
// payload the value decoder refuses is that decoder's error.
Result<bool, SqlError> read_fixed_cells(const FixedCells& plan, EntryBytes value, std::span<Value> out);

// The payload of `plan`'s last cell, which must be 8 bytes wide (INTEGER,
// REAL, TIME, TIMESTAMP), as its little-endian word; false for a row
// read_fixed_cells would not qualify. No Value is made, so a scan can decide
// most rows on the bytes alone.
inline bool read_fixed_last_u64(const FixedCells& plan, EntryBytes value, std::uint64_t& out) noexcept {
  const FixedCell& last = plan.cells.back();
  const std::size_t payload = plan.header_len + last.offset + 1;
  if (value.size() < payload + 8 || load_u16_le(value.data()) != plan.expected_header) return false;
  for (std::size_t i = 0; i < plan.null_mask.size(); ++i) {
    if ((plan.null_mask[i] & value[2 + i]) != 0) return false;
  }
  for (const FixedCell& c : plan.cells) {
    if (value[plan.header_len + c.offset] != c.code) return false;
  }
  out = load_u64_le(value.data() + payload);
  return true;
}

}  // namespace orvanta::sql::plan
