// Row encoding: the value of a table row's B+tree entry, holding every non-key
// column in its physical slot.
//
// Layer: sql (encoding). A stored format; all integers and floats little-endian.
//
//   OFFSET         SIZE        DESCRIPTION
//   0              2           header u16: bits 0-14 slot count n (0..32767),
//                              bit 15 the compact-cell flag (always set when written)
//   2              ceil(n/8)   NULL bitmap: bit (i mod 8) of byte i/8 set = slot i NULL;
//                              bits past n are 0 when written by encode_row
//   2+ceil(n/8)    rest        one cell per non-NULL slot, in slot order
//
// A cell is the storage type code byte, then the payload. With the compact flag
// set, fixed-width codes (3-9: BOOLEAN 1, INTEGER 8, REAL 8, TIME 8, DATE 4,
// TIMESTAMP 8, INTERVAL 16 bytes) carry no length and variable-width codes carry
// a u32 payload length; with the flag clear (older rows) every cell has the u32.
//
// Payloads: BLOB, TEXT, JSON, JSONB, TSVECTOR, TSQUERY: the bytes. BOOLEAN: 0/1
// (non-zero reads true). INTEGER, TIME, TIMESTAMP: i64. REAL: binary64 pattern.
// DATE: i32. INTERVAL: i32 months, i32 days, i64 micros. VECTOR: u16 count n,
// then n binary32. ARRAY:
//
//   SIZE   DESCRIPTION
//   4      u32 element count
//   ...    per element: FF for NULL; else 00, the code, then the fixed width for
//          codes 3-9, or a u32 length and the payload for the others
//
// Example: the slots (INTEGER 5, NULL, TEXT 'ab') encode as 03 80 | 02 |
// 04 05 00 00 00 00 00 00 00 | 02 02 00 00 00 61 62.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql {

inline constexpr std::size_t kMaxRowSlots = 32767;
inline constexpr std::uint16_t kCompactCellFlag = 0x8000;

// Clears `out` and writes the row value of the given slot values;
// "array nesting too deep" for an array the decoders would refuse (see
// kMaxArrayNesting), `out` then holding no row.
Result<void, SqlError> encode_row(std::span<const Value> slots, Bytes& out);
// The same over borrowed slot values; a null pointer is NULL.
Result<void, SqlError> encode_row_refs(std::span<const Value* const> slots, Bytes& out);
// Appends the code and the compact-form payload of one non-NULL value; the
// nesting error as encode_row, nothing appended.
Result<void, SqlError> encode_value_cell(const Value& v, Bytes& out);
// The payload length of a variable-width value.
std::size_t variable_cell_payload_size(const Value& v);
// The bytes a value's cell payload takes when stored: 0 for NULL, the fixed
// width of a scalar, else the variable payload's length.
std::size_t stored_value_size(const Value& v);

// Whether a storage code has a fixed width, and that width.
bool is_fixed_width_code(std::uint8_t code) noexcept;
std::size_t fixed_width_of(std::uint8_t code) noexcept;

struct CellSpan {
  std::uint8_t code = 0;
  std::size_t payload_offset = 0;
  std::size_t payload_size = 0;
  std::size_t next = 0;  // offset of the following cell
};

// The cell starting at `pos`.
Result<CellSpan, SqlError> row_column_span(std::span<const std::uint8_t> row, std::size_t pos,
                                           bool compact);
Result<Value, SqlError> decode_column_value(std::uint8_t code,
                                            std::span<const std::uint8_t> payload);
Result<Value, SqlError> decode_array_value(std::span<const std::uint8_t> payload);
Result<Value, SqlError> decode_vector_value(std::span<const std::uint8_t> payload);

// The slot count in the header (0 for rows too short to have one).
std::size_t row_slot_count(std::span<const std::uint8_t> row) noexcept;

// Decodes the ascending `wanted_slots` into out[targets[i]]; slots at or beyond
// the row's slot count are left untouched.
Result<void, SqlError> decode_row_value(std::span<const std::uint8_t> row,
                                        std::span<const std::uint16_t> wanted_slots,
                                        std::span<const std::size_t> targets, std::span<Value> out);
// Where one slot's cell lies in a compact row whose cells up to it are whole
// (`regular`; `cell` none for a NULL slot); not regular for anything else
// (a slot past the row's count, a row without the compact flag, a damaged
// row), which the general decoder then reads.
struct SlotCell {
  bool regular = false;
  std::optional<CellSpan> cell;
};
SlotCell locate_slot_cell(std::span<const std::uint8_t> row, std::uint16_t slot) noexcept;

// The value of one slot (NULL when the slot is at or beyond the row's slot
// count), as decode_row_value gives it.
Result<Value, SqlError> decode_row_slot(std::span<const std::uint8_t> row, std::uint16_t slot);
// Every slot of the row.
Result<std::vector<Value>, SqlError> decode_row(std::span<const std::uint8_t> row);

// Changes to an encoded row value that avoid decoding and re-encoding it whole.
struct EncodedRow {
  // Overwrites the cell at `pos` in place when the new value has the same
  // payload length (and, compact, the same fixed/variable kind); false leaves
  // the row as it was. A cell that does not fit in the row is "truncated column
  // data".
  static Result<bool, SqlError> patch_cell(std::span<std::uint8_t> row, std::size_t pos,
                                           bool compact, const Value& v);
  // Writes into `out` a compact copy of `row` whose slot `index` holds `v`,
  // growing the row with NULL slots when needed.
  static Result<void, SqlError> set_column(std::span<const std::uint8_t> row, std::size_t index,
                                           const Value& v, Bytes& out);
};

}  // namespace orvanta::sql
