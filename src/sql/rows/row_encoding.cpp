// Row encoding writers and readers; the byte format is in row_encoding.h.
#include "sql/rows/row_encoding.h"

#include <fmt/core.h>

#include <bit>

#include "common/endian.h"
#include "common/internal_error.h"
#include "sql/value/byte_append.h"
#include "sql/value/byte_string_value.h"
#include "sql/value/utf8.h"
#include "sql/rows/key_encoding.h"

namespace orvanta::sql {

namespace {

// Indexed by storage type code. A zero marks a code without a fixed width, so a zero here is not a
// length.
constexpr std::size_t kWidths[16] = {0, 0, 0, 1, 8, 8, 8, 4, 8, 16, 0, 0, 0, 0, 0, 0};

std::uint8_t code_of(const Value& v) { return static_cast<std::uint8_t>(storage_code_of(v.tag())); }

void write_payload(const Value& v, Bytes& out);

// Each element carries its own code, so one array can mix types and NULLs. The bytes written here
// must add up to what variable_cell_payload_size counts: for {5, NULL} that is 4 for the count, 1
// + 1 + 8 for the INTEGER and 1 for the NULL marker, 15 in all.
void write_array_payload(const std::vector<Value>& elements, Bytes& out) {
  append_u32_le(out, static_cast<std::uint32_t>(elements.size()));
  for (const Value& e : elements) {
    if (e.is_null()) {
      out.push_back(0xFF);
      continue;
    }
    out.push_back(0x00);
    const std::uint8_t c = code_of(e);
    out.push_back(c);
    if (!is_fixed_width_code(c)) append_u32_le(out, static_cast<std::uint32_t>(variable_cell_payload_size(e)));
    write_payload(e, out);
  }
}

// Writes the payload alone, with neither code nor length; the caller has written those or, in
// patch_cell, keeps the old length. It recurses through write_array_payload for nested arrays and
// must not be given NULL, which is stored as a bitmap bit or an array marker instead.
void write_payload(const Value& v, Bytes& out) {
  switch (v.tag()) {
    case TypeTag::Boolean: out.push_back(v.as_boolean() ? 1 : 0); return;
    case TypeTag::Integer: append_u64_le(out, static_cast<std::uint64_t>(v.as_integer())); return;
    case TypeTag::Real: append_u64_le(out, std::bit_cast<std::uint64_t>(v.as_real())); return;
    case TypeTag::Time: append_u64_le(out, static_cast<std::uint64_t>(v.as_time())); return;
    case TypeTag::Date: append_u32_le(out, static_cast<std::uint32_t>(v.as_date())); return;
    case TypeTag::Timestamp: append_u64_le(out, static_cast<std::uint64_t>(v.as_timestamp())); return;
    case TypeTag::Interval: {
      const Interval& iv = v.as_interval();
      append_u32_le(out, static_cast<std::uint32_t>(iv.months));
      append_u32_le(out, static_cast<std::uint32_t>(iv.days));
      append_u64_le(out, static_cast<std::uint64_t>(iv.micros));
      return;
    }
    case TypeTag::Array: write_array_payload(v.as_array(), out); return;
    case TypeTag::Vector: {
      const auto& f = v.as_vector();
      append_u16_le(out, static_cast<std::uint16_t>(f.size()));
      // Sized once, then one store per component.
      const std::size_t at = out.size();
      // The offset `at` is taken before the resize and the pointer after it, because growing the
      // buffer may move its storage.
      out.resize(at + f.size() * 4);
      std::uint8_t* cell = out.data() + at;
      for (float x : f) {
        store_u32_le(cell, std::bit_cast<std::uint32_t>(x));
        cell += 4;
      }
      return;
    }
    case TypeTag::Null: unreachable("NULL has no cell payload");
    // The remaining tags are the byte-string types, whose stored payload is their bytes unchanged.
    default: {
      const auto bytes = v.byte_payload();
      out.insert(out.end(), bytes.begin(), bytes.end());
      return;
    }
  }
}

std::size_t payload_size(const Value& v) {
  const std::uint8_t c = code_of(v);
  return is_fixed_width_code(c) ? fixed_width_of(c) : variable_cell_payload_size(v);
}

SqlError err(const char* text) { return invalid_value(text); }

struct RowHeader {
  std::size_t slots = 0;
  bool compact = false;
  std::size_t bitmap_size = 0;
};

// Checks that the header and the whole bitmap are present, which slot_is_null relies on. The cells
// are not looked at. Rounding up gives the bitmap size: 8 slots need 1 byte, 9 slots need 2.
Result<RowHeader, SqlError> read_header(std::span<const std::uint8_t> row) {
  if (row.size() < 2) return std::unexpected(err("row data too short"));
  const std::uint16_t h = load_u16_le(row.data());
  RowHeader r{h & 0x7FFFu, (h & kCompactCellFlag) != 0, 0};
  r.bitmap_size = (r.slots + 7) / 8;
  if (row.size() < 2 + r.bitmap_size) return std::unexpected(err("truncated null bitmap"));
  return r;
}

// The caller must have checked that `slot` is below the row's count and that the bitmap is whole.
// Slot 10, for example, is bit 2 of row byte 3.
bool slot_is_null(std::span<const std::uint8_t> row, std::size_t slot) {
  return (row[2 + slot / 8] >> (slot % 8)) & 1;
}

Result<Value, SqlError> decode_array_at_depth(std::span<const std::uint8_t> payload, int depth);

constexpr Utf8Refusals kColumnUtf8Refusals{"invalid UTF-8 in column", "invalid UTF-8 in JSON column"};

// Decodes one payload, where `depth` is the number of arrays already around it. Arrays go back
// through decode_array_at_depth with one more level, so the nesting limit holds across the mutual
// recursion.
Result<Value, SqlError> decode_value_at_depth(std::uint8_t code, std::span<const std::uint8_t> p,
                                              int depth) {
  // The loads in the switch read a fixed number of bytes without looking at p.size(), so this test
  // has to come first. It matters for cells that carry an explicit length, which may disagree with
  // their code.
  if (is_fixed_width_code(code) && p.size() != fixed_width_of(code)) {
    return std::unexpected(err("invalid fixed-width column length"));
  }
  if (is_byte_string_code(code)) return byte_string_value(code, p, kColumnUtf8Refusals);
  switch (code) {
    case 3: return Value::boolean(p[0] != 0);
    case 4: return Value::integer(static_cast<std::int64_t>(load_u64_le(p.data())));
    case 5: return Value::real(std::bit_cast<double>(load_u64_le(p.data())));
    case 6: return Value::time(static_cast<std::int64_t>(load_u64_le(p.data())));
    case 7: return Value::date(static_cast<std::int32_t>(load_u32_le(p.data())));
    case 8: return Value::timestamp(static_cast<std::int64_t>(load_u64_le(p.data())));
    case 9:
      return Value::interval(static_cast<std::int32_t>(load_u32_le(p.data())),
                             static_cast<std::int32_t>(load_u32_le(p.data() + 4)),
                             static_cast<std::int64_t>(load_u64_le(p.data() + 8)));
    case 14: return decode_array_at_depth(p, depth + 1);
    case 15: return decode_vector_value(p);
    default: return std::unexpected(invalid_value(fmt::format("unknown column type tag: {}", code)));
  }
}

// Walks the elements by position, checking before each read that the bytes are there. The
// outermost array has depth 1, and the limit is tested before any element is read, which bounds
// the recursion on nested input.
Result<Value, SqlError> decode_array_at_depth(std::span<const std::uint8_t> p, int depth) {
  if (depth > kMaxArrayNesting) return std::unexpected(err("array nesting too deep"));
  if (p.size() < 4) return std::unexpected(err("truncated array length"));
  const std::size_t count = load_u32_le(p.data());
  std::size_t pos = 4;
  // Each element takes at least its marker byte, so a count above the remaining bytes cannot be
  // true. Refusing it here keeps a damaged count from driving a huge reserve.
  if (count > p.size() - pos) return std::unexpected(err("truncated array elements"));
  std::vector<Value> elements;
  elements.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (pos >= p.size()) return std::unexpected(err("truncated array elements"));
    const std::uint8_t marker = p[pos++];
    if (marker == 0xFF) {
      elements.emplace_back();
      continue;
    }
    if (marker != 0x00) return std::unexpected(err("invalid array element marker"));
    if (pos >= p.size()) return std::unexpected(err("truncated array element"));
    const std::uint8_t code = p[pos++];
    std::size_t len;
    if (is_fixed_width_code(code)) {
      len = fixed_width_of(code);
      // Written as a subtraction because `pos` does not exceed p.size() here, so nothing wraps,
      // whereas adding a large stored length to `pos` could overflow where std::size_t is 32 bits.
      if (p.size() - pos < len) return std::unexpected(err("truncated fixed-width array element"));
    } else {
      if (p.size() - pos < 4) return std::unexpected(err("truncated array element length"));
      len = load_u32_le(p.data() + pos);
      pos += 4;
      if (p.size() - pos < len) return std::unexpected(err("truncated variable-width array element"));
    }
    // Passes `depth` unchanged; the step to the next level is taken in decode_value_at_depth when
    // the element is itself an array.
    elements.push_back(ORV_TRY(decode_value_at_depth(code, p.subspan(pos, len), depth)));
    pos += len;
  }
  return Value::array(std::move(elements));
}

}  // namespace

bool is_fixed_width_code(std::uint8_t code) noexcept { return code >= 3 && code <= 9; }
// Gives 0 for variable-width and unknown codes alike, so callers ask is_fixed_width_code first.
std::size_t fixed_width_of(std::uint8_t code) noexcept { return code < 16 ? kWidths[code] : 0; }

// Computes the length without encoding, since the u32 length precedes the payload. It must change
// together with write_payload and write_array_payload; encode_value_cell compares the two results.
// Fixed-width values and NULL are not accepted.
std::size_t variable_cell_payload_size(const Value& v) {
  switch (v.tag()) {
    case TypeTag::Vector: return 2 + 4 * v.as_vector().size();
    case TypeTag::Array: {
      std::size_t size = 4;
      for (const Value& e : v.as_array()) {
        if (e.is_null()) {
          size += 1;
          continue;
        }
        const std::uint8_t c = code_of(e);
        // A fixed-width element costs marker, code and payload; a variable one has a u32 length as
        // well. An INTEGER element takes 2 + 8 = 10 bytes, a TEXT 'ab' element 6 + 2 = 8.
        size += is_fixed_width_code(c) ? 2 + fixed_width_of(c) : 6 + variable_cell_payload_size(e);
      }
      return size;
    }
    case TypeTag::Text:
    case TypeTag::Json:
    case TypeTag::Blob:
    case TypeTag::Jsonb:
    case TypeTag::TsVector:
    case TypeTag::TsQuery: return v.byte_payload().size();
    default: unreachable("variable_cell_payload_size called on fixed-width value");
  }
}

std::size_t stored_value_size(const Value& v) { return v.is_null() ? 0 : payload_size(v); }

Result<void, SqlError> encode_value_cell(const Value& v, Bytes& out) {
  if (v.is_null()) unreachable("encode_value_cell called on NULL");
  // Runs before the first byte is appended, so a refused value leaves `out` unchanged.
  ORV_CHECK(check_array_nesting(v));
  const std::uint8_t c = code_of(v);
  out.push_back(c);
  if (is_fixed_width_code(c)) {
    write_payload(v, out);
    return {};
  }
  const std::size_t size = variable_cell_payload_size(v);
  append_u32_le(out, static_cast<std::uint32_t>(size));
  const std::size_t start = out.size();
  out.reserve(start + size);
  write_payload(v, out);
  // Readers find the next cell from the stored length, so a payload that differed from it would
  // shift every later cell of the row.
  if (out.size() - start != size) unreachable("cell payload differs from its computed length");
  return {};
}

namespace {

// The one row writer of both slot forms; `value(i)` is slot i's value or null
// for NULL.
template <class ValueAt>
Result<void, SqlError> encode_row_slots(std::size_t count, ValueAt value, Bytes& out) {
  // The count shares its u16 with the compact flag in bit 15, so a larger count would run into the
  // flag.
  if (count > kMaxRowSlots) unreachable("unrepresentable encoded row");
  out.clear();
  append_u16_le(out, static_cast<std::uint16_t>(count | kCompactCellFlag));
  // Kept as an offset rather than a pointer, since appending cells may reallocate `out` while bits
  // are still being set.
  const std::size_t bitmap = out.size();
  out.resize(bitmap + (count + 7) / 8, 0);
  for (std::size_t i = 0; i < count; ++i) {
    const Value* v = value(i);
    if (v == nullptr || v->is_null()) {
      // A NULL slot sets its bit and adds no cell, so readers must consult the bitmap before they
      // step over a cell.
      out[bitmap + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    } else if (Result<void, SqlError> cell = encode_value_cell(*v, out); !cell) {
      out.clear();
      return cell;
    }
  }
  return {};
}

}  // namespace

Result<void, SqlError> encode_row(std::span<const Value> slots, Bytes& out) {
  return encode_row_slots(slots.size(), [slots](std::size_t i) { return &slots[i]; }, out);
}

Result<void, SqlError> encode_row_refs(std::span<const Value* const> slots, Bytes& out) {
  return encode_row_slots(slots.size(), [slots](std::size_t i) { return slots[i]; }, out);
}

std::size_t row_slot_count(std::span<const std::uint8_t> row) noexcept {
  return row.size() < 2 ? 0 : (load_u16_le(row.data()) & 0x7FFFu);
}

// Measures the cell at `pos` without decoding it. An INTEGER cell at 3 has its payload at 4 and
// the next cell at 12 in a compact row; with the flag clear and a stored length of 8, they are at
// 8 and 16. A fixed-width cell's stored length is not compared with its code here; the decoders do
// that.
Result<CellSpan, SqlError> row_column_span(std::span<const std::uint8_t> row, std::size_t pos,
                                           bool compact) {
  if (pos >= row.size()) return std::unexpected(err("truncated column data"));
  CellSpan s;
  s.code = row[pos];
  if (compact && is_fixed_width_code(s.code)) {
    s.payload_offset = pos + 1;
    s.payload_size = fixed_width_of(s.code);
  } else {
    if (row.size() - pos - 1 < 4) return std::unexpected(err("truncated column data"));
    s.payload_offset = pos + 5;
    s.payload_size = load_u32_le(row.data() + pos + 1);
  }
  // The checks above ensure that payload_offset is at most row.size(), so the subtraction cannot
  // wrap.
  if (s.payload_size > row.size() - s.payload_offset) {
    return std::unexpected(err("truncated column value"));
  }
  s.next = s.payload_offset + s.payload_size;
  return s;
}

Result<Value, SqlError> decode_column_value(std::uint8_t code, std::span<const std::uint8_t> payload) {
  return decode_value_at_depth(code, payload, 0);
}

// Starts at depth 1, the depth an outermost array also gets through decode_column_value, so both
// entry points apply the same limit.
Result<Value, SqlError> decode_array_value(std::span<const std::uint8_t> payload) {
  return decode_array_at_depth(payload, 1);
}

Result<Value, SqlError> decode_vector_value(std::span<const std::uint8_t> p) {
  if (p.size() < 2) return std::unexpected(err("truncated vector"));
  const std::size_t n = load_u16_le(p.data());
  // Checked before the vector is allocated and filled; three components need 2 + 4 * 3 = 14 bytes.
  if (p.size() < 2 + 4 * n) return std::unexpected(err("truncated vector payload"));
  std::vector<float> f(n);
  for (std::size_t i = 0; i < n; ++i) f[i] = std::bit_cast<float>(load_u32_le(p.data() + 2 + 4 * i));
  return Value::vector(std::move(f));
}

namespace {

// The two commonest cells, an INTEGER and a well-formed TEXT, written into
// `out` straight from their bytes; false for any other cell, which the
// general decoder then decodes (and refuses, with its own words).
bool decode_common_cell(std::uint8_t code, std::span<const std::uint8_t> payload, Value& out) {
  if (code == static_cast<std::uint8_t>(StorageTypeCode::Integer) && payload.size() == 8) {
    out = Value::integer(static_cast<std::int64_t>(load_u64_le(payload.data())));
    return true;
  }
  if (code == static_cast<std::uint8_t>(StorageTypeCode::Text) && is_valid_utf8(payload)) {
    out = Value::text(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    return true;
  }
  return false;
}

}  // namespace

// Cells have no offset table, so each non-NULL cell before a wanted one must be measured in turn.
// `wanted_slots` must be strictly ascending: a repeated or smaller slot would not match any more
// and would hold back those after it. The walk stops at the last wanted slot, so damage in later
// cells goes unreported. On an error, targets already filled keep their new values.
Result<void, SqlError> decode_row_value(std::span<const std::uint8_t> row,
                                        std::span<const std::uint16_t> wanted_slots,
                                        std::span<const std::size_t> targets, std::span<Value> out) {
  const RowHeader h = ORV_TRY(read_header(row));
  std::size_t pos = 2 + h.bitmap_size;
  std::size_t next_wanted = 0;
  for (std::size_t slot = 0; slot < h.slots && next_wanted < wanted_slots.size(); ++slot) {
    const bool wanted = wanted_slots[next_wanted] == slot;
    if (slot_is_null(row, slot)) {
      if (wanted) out[targets[next_wanted++]] = Value();
      continue;
    }
    const CellSpan cell = ORV_TRY(row_column_span(row, pos, h.compact));
    if (wanted) {
      Value& target = out[targets[next_wanted++]];
      const std::span<const std::uint8_t> payload = row.subspan(cell.payload_offset, cell.payload_size);
      if (!decode_common_cell(cell.code, payload, target)) target = ORV_TRY(decode_column_value(cell.code, payload));
    }
    pos = cell.next;
  }
  return {};
}

// Finds one cell without building an error: each early return leaves `regular` false and hands the
// row to the general decoder. In the header's example row, slot 2 starts from 3, steps over the
// INTEGER to 12, passes the NULL, and yields payload offset 17, size 2 and next 19.
SlotCell locate_slot_cell(std::span<const std::uint8_t> row, std::uint16_t slot) noexcept {
  SlotCell out;
  out.regular = false;
  if (row.size() < 2) return out;
  const std::uint16_t h = load_u16_le(row.data());
  const std::size_t slots = h & 0x7FFFu;
  const std::size_t bitmap = (slots + 7) / 8;
  if ((h & kCompactCellFlag) == 0 || slot >= slots || row.size() < 2 + bitmap) return out;
  // The bitmap alone settles a NULL slot, so the cells before it are not examined.
  if (slot_is_null(row, slot)) {
    out.regular = true;
    return out;
  }
  std::size_t pos = 2 + bitmap;
  for (std::size_t s = 0; s < slot; ++s) {
    if (slot_is_null(row, s)) continue;
    // A skipped cell may claim more bytes than the row has, so `pos` is tested again on each round
    // and once more after the loop before it is used to index the row.
    if (pos >= row.size()) return out;
    if (is_fixed_width_code(row[pos])) {
      pos += 1 + fixed_width_of(row[pos]);
    } else if (row.size() - pos - 1 < 4) {
      return out;
    } else {
      pos += 5 + std::size_t{load_u32_le(row.data() + pos + 1)};
    }
  }
  if (pos >= row.size()) return out;
  CellSpan cell;
  cell.code = row[pos];
  const std::size_t left = row.size() - pos - 1;
  if (is_fixed_width_code(cell.code)) {
    if (left < fixed_width_of(cell.code)) return out;
    cell.payload_offset = pos + 1;
    cell.payload_size = fixed_width_of(cell.code);
  } else {
    // The test for 4 bytes comes first: it makes the length readable and keeps left - 4 from
    // wrapping.
    if (left < 4 || load_u32_le(row.data() + pos + 1) > left - 4) return out;
    cell.payload_offset = pos + 5;
    cell.payload_size = load_u32_le(row.data() + pos + 1);
  }
  cell.next = cell.payload_offset + cell.payload_size;
  out.regular = true;
  out.cell = cell;
  return out;
}

Result<Value, SqlError> decode_row_slot(std::span<const std::uint8_t> row, std::uint16_t slot) {
  // A regular cell decodes straight from its bytes; anything else goes the
  // general way, which also words every fault.
  const SlotCell located = locate_slot_cell(row, slot);
  if (located.regular) {
    // Regular without a cell means that the bitmap marks the slot NULL.
    if (!located.cell) return Value();
    const CellSpan& c = *located.cell;
    if (c.code == 4) return Value::integer(static_cast<std::int64_t>(load_u64_le(row.data() + c.payload_offset)));
    return decode_column_value(c.code, row.subspan(c.payload_offset, c.payload_size));
  }
  // Starts as NULL, which is what a slot at or past the row's count returns, since
  // decode_row_value leaves its target untouched.
  Value out;
  const std::size_t target = 0;
  ORV_CHECK(decode_row_value(row, std::span<const std::uint16_t>(&slot, 1), std::span<const std::size_t>(&target, 1),
                             std::span<Value>(&out, 1)));
  return out;
}

Result<std::vector<Value>, SqlError> decode_row(std::span<const std::uint8_t> row) {
  // A row too short for a header also gives 0 here, but decode_row_value then reports it through
  // read_header, so it does not pass for an empty row.
  const std::size_t n = row_slot_count(row);
  std::vector<std::uint16_t> slots(n);
  std::vector<std::size_t> targets(n);
  for (std::size_t i = 0; i < n; ++i) {
    slots[i] = static_cast<std::uint16_t>(i);
    targets[i] = i;
  }
  std::vector<Value> out(n);
  ORV_CHECK(decode_row_value(row, slots, targets, out));
  return out;
}

Result<bool, SqlError> EncodedRow::patch_cell(std::span<std::uint8_t> row, std::size_t pos,
                                              bool compact, const Value& v) {
  // Here a cell is whole or missing: its payload running past the end is the
  // same fault as its header doing so.
  const auto located = row_column_span(row, pos, compact);
  if (!located) return std::unexpected(err("truncated column data"));
  const CellSpan old = *located;
  // NULL has no cell, so storing it would mean setting a bitmap bit and removing bytes, which
  // cannot be done in place.
  if (v.is_null()) return false;
  const std::uint8_t c = code_of(v);
  // Equal payload sizes are not enough in a compact row: a DATE and a 4-byte TEXT both hold 4
  // bytes, but the TEXT also needs a u32 length, which would move its payload.
  if (compact && is_fixed_width_code(c) != is_fixed_width_code(old.code)) return false;
  if (payload_size(v) != old.payload_size) return false;
  Bytes payload;
  write_payload(v, payload);
  // The code is rewritten because the type may change within the same size, such as INTEGER to
  // REAL. A stored length stays valid since the sizes are equal.
  row[pos] = c;
  std::copy(payload.begin(), payload.end(), row.begin() + static_cast<std::ptrdiff_t>(old.payload_offset));
  return true;
}

// Copies the other cells as bytes, dropping the length of fixed-width ones when the source row has
// the flag clear. `row` must not view `out`, which is cleared before the cells are read. An error
// from the copy loop leaves a partial row in `out`.
Result<void, SqlError> EncodedRow::set_column(std::span<const std::uint8_t> row,
                                              std::size_t index, const Value& v, Bytes& out) {
  const RowHeader h = ORV_TRY(read_header(row));
  if (index >= kMaxRowSlots) {
    return std::unexpected(
        invalid_value(fmt::format("encoded row column index must be less than {}", kMaxRowSlots)));
  }
  const std::size_t slots = std::max(h.slots, index + 1);
  out.clear();
  append_u16_le(out, static_cast<std::uint16_t>(slots | kCompactCellFlag));
  out.insert(out.end(), row.begin() + 2, row.begin() + 2 + static_cast<std::ptrdiff_t>(h.bitmap_size));
  // Added bitmap bytes start as all NULL, and the next step does the same for the unused bits of
  // the last old byte. Growing from 3 slots to hold index 9 sets the top five bits of byte 0,
  // fills byte 1 with FF, and then clears bit 1 of byte 1 for a non-NULL value.
  out.resize(2 + (slots + 7) / 8, 0xFF);
  if (index >= h.slots && h.slots % 8 != 0) {
    out[2 + h.slots / 8] |= static_cast<std::uint8_t>(0xFF << (h.slots % 8));
  }
  const auto bit = static_cast<std::uint8_t>(1u << (index % 8));
  if (v.is_null()) {
    out[2 + index / 8] |= bit;
  } else {
    out[2 + index / 8] &= static_cast<std::uint8_t>(~bit);
  }
  std::size_t pos = 2 + h.bitmap_size;
  for (std::size_t slot = 0; slot < h.slots; ++slot) {
    const bool replaced = slot == index;
    // Comes before the NULL test because a slot that was NULL has no old cell but still needs its
    // new one at this place in slot order.
    if (replaced && !v.is_null()) encode_value_cell(v, out);
    if (slot_is_null(row, slot)) continue;
    // The replaced cell is measured too, although it is not copied, because `pos` has to move past
    // it.
    const CellSpan cell = ORV_TRY(row_column_span(row, pos, h.compact));
    if (!replaced) {
      // A flag-clear row may give a fixed-width cell a wrong length; the compact
      // copy could not say so.
      if (is_fixed_width_code(cell.code) && cell.payload_size != fixed_width_of(cell.code)) {
        return std::unexpected(err("invalid fixed-width column length"));
      }
      out.push_back(cell.code);
      if (!is_fixed_width_code(cell.code)) append_u32_le(out, static_cast<std::uint32_t>(cell.payload_size));
      out.insert(out.end(), row.begin() + static_cast<std::ptrdiff_t>(cell.payload_offset),
                 row.begin() + static_cast<std::ptrdiff_t>(cell.next));
    }
    pos = cell.next;
  }
  // A slot added by growth is the last one, so its cell follows all copied cells; the slots
  // between are NULL and have none.
  if (index >= h.slots && !v.is_null()) encode_value_cell(v, out);
  return {};
}

}  // namespace orvanta::sql
