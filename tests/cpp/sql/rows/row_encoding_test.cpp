// Golden bytes of the row encoding both ways, cell patches and column
// replacement, and the readers' refusals of malformed rows.
#include <gtest/gtest.h>

#include "sql/rows/key_encoding.h"
#include "sql/rows/row_encoding.h"
#include "sql/sql_test_util.h"

namespace orvanta::sql {
namespace {

using test::hex;
using test::to_hex;

// A failed decode is recorded as a test failure and yields an empty list, so the calling test
// keeps running.
std::vector<Value> decode_all(const Bytes& row) {
  auto r = decode_row(row);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : std::vector<Value>{};
}

using test::displays;

TEST(RowEncodingGolden, rows_encode_and_decode) {
  // A row opens with two bytes, low byte first: the slot count, with the top bit as a flag. A null
  // bitmap follows, one bit per slot from the lowest, then a cell for each slot that is not NULL.
  // In 03 80 02 there are three slots and slot 1 is NULL. With the flag set, fixed-width cells are
  // a tag and payload, while variable ones put a four-byte length between. Nine NULLs need two
  // bitmap bytes, FF 01, and no cells.
  const struct {
    std::vector<Value> slots;
    const char* bytes;
  } cases[] = {
      {{}, "00 80"},
      {{Value::integer(5), Value(), Value::text("ab")},
       "03 80 02 04 05 00 00 00 00 00 00 00 02 02 00 00 00 61 62"},
      {{Value::array({Value::integer(1), Value(), Value::text("x")})},
       "01 80 00 0E 16 00 00 00 03 00 00 00 00 04 01 00 00 00 00 00 00 00 FF 00 02 01 00 00 00 78"},
      {{Value::vector({1.0f, 0.5f})}, "01 80 00 0F 0A 00 00 00 02 00 00 00 80 3F 00 00 00 3F"},
      {{Value::boolean(true), Value::date(-1), Value::interval(1, 2, 3)},
       "03 80 00 03 01 07 FF FF FF FF 09 01 00 00 00 02 00 00 00 03 00 00 00 00 00 00 00"},
      {{Value(), Value(), Value(), Value(), Value(), Value(), Value(), Value(), Value()},
       "09 80 FF 01"},
  };
  for (const auto& c : cases) {
    Bytes out;
    EXPECT_TRUE(encode_row(c.slots, out));
    EXPECT_EQ(to_hex(out), c.bytes);
    EXPECT_EQ(displays(decode_all(hex(c.bytes))), displays(c.slots)) << c.bytes;
  }
}

TEST(RowEncodingGolden, flag_clear_rows_carry_lengths_on_fixed_cells_too) {
  // The header 03 00 has the flag clear, so the integer cell carries its length, 08 00 00 00,
  // ahead of its eight bytes.
  const Bytes clear = hex("03 00 02 04 08 00 00 00 05 00 00 00 00 00 00 00 02 02 00 00 00 61 62");
  EXPECT_EQ(displays(decode_all(clear)), "5|NULL|ab|");
  // A BOOLEAN cell claiming two bytes.
  auto bad = decode_row(hex("01 00 00 03 02 00 00 00 01 01"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid value: invalid fixed-width column length");
}

TEST(RowEncodingGolden, payload_sizes_of_variable_values) {
  // The payload is a four-byte count, then per element a marker, 00 before a cell or FF alone for
  // NULL. That is 4 + (1 + 9) + 1 + (1 + 1 + 4 + 1) = 22.
  EXPECT_EQ(variable_cell_payload_size(Value::array({Value::integer(1), Value(), Value::text("x")})), 22u);
  // The elements take 3, 6 and 18 bytes, each being a marker, a tag and a payload of 1, 4 or 16
  // bytes; fixed-width elements carry no length.
  EXPECT_EQ(variable_cell_payload_size(Value::array({Value::boolean(true), Value::date(0),
                                                     Value::interval(0, 0, 0)})), 4u + 3 + 6 + 18);
  // A vector has a two-byte count and four bytes per component: 2 + 2 * 4 = 10.
  EXPECT_EQ(variable_cell_payload_size(Value::vector({1, 2})), 10u);
}

TEST(RowDecodeRejects, malformed_rows) {
  // Each row breaks at one point, and the message names the part that ran out. 09 80 00 has nine
  // slots but one bitmap byte where two are needed. An array payload of two bytes cannot hold its
  // four-byte count. The last vector announces one component, which takes six payload bytes with
  // the count, but has only four.
  const struct {
    const char* bytes;
    const char* error;
  } cases[] = {
      {"05", "row data too short"},
      {"09 80 00", "truncated null bitmap"},
      {"01 80 00", "truncated column data"},
      {"01 80 00 02 05 00", "truncated column data"},
      {"01 80 00 02 05 00 00 00 61", "truncated column value"},
      {"01 80 00 04 01 02", "truncated column value"},
      {"01 80 00 02 01 00 00 00 FF", "invalid UTF-8 in column"},
      {"01 80 00 0A 01 00 00 00 C0", "invalid UTF-8 in JSON column"},
      {"01 80 00 10 00 00 00 00", "unknown column type tag: 16"},
      {"01 80 00 0E 02 00 00 00 01 00", "truncated array length"},
      {"01 80 00 0E 04 00 00 00 05 00 00 00", "truncated array elements"},
      {"01 80 00 0E 05 00 00 00 01 00 00 00 07", "invalid array element marker"},
      {"01 80 00 0E 05 00 00 00 01 00 00 00 00", "truncated array element"},
      {"01 80 00 0E 07 00 00 00 01 00 00 00 00 04 01", "truncated fixed-width array element"},
      {"01 80 00 0E 07 00 00 00 01 00 00 00 00 02 01", "truncated array element length"},
      {"01 80 00 0E 0B 00 00 00 01 00 00 00 00 02 05 00 00 00 61", "truncated variable-width array element"},
      {"01 80 00 0F 01 00 00 00 01", "truncated vector"},
      {"01 80 00 0F 04 00 00 00 01 00 00 00", "truncated vector payload"},
  };
  for (const auto& c : cases) {
    auto r = decode_row(hex(c.bytes));
    ASSERT_FALSE(r.has_value()) << c.bytes;
    EXPECT_EQ(r.error().message(), std::string("invalid value: ") + c.error) << c.bytes;
  }
}

// Depth 0 gives the bare integer, and each further level puts it inside one more array.
Value nested_array(int depth) {
  Value v = Value::integer(1);
  for (int i = 0; i < depth; ++i) v = Value::array({v});
  return v;
}

// Rows and keys, written and read, draw the line at the same depth: a value
// one level deeper is refused when written (so it can never be stored and then
// fail every scan), and bytes nesting deeper, made by hand, when read.
TEST(ArrayNesting, encoders_refuse_what_decoders_refuse) {
  const Value deepest = nested_array(kMaxArrayNesting);
  Bytes row;
  ASSERT_TRUE(encode_row(std::vector<Value>{deepest}, row));
  KeyBuffer key;
  ASSERT_TRUE(encode_key_value(deepest, key));
  auto from_row = decode_row(row);
  ASSERT_TRUE(from_row.has_value()) << from_row.error().message();
  ASSERT_TRUE(decode_key_value(key).has_value());
  // The value read back from the row encodes to the same key bytes, so passing through a row at
  // the greatest depth loses nothing.
  EXPECT_EQ(encode_key_values(*from_row).value(), key);

  const char* const kTooDeep = "invalid value: array nesting too deep";
  // The extra level at the top, or under a later element.
  for (const Value& too_deep : {Value::array({deepest}), Value::array({Value::integer(1), Value::array({deepest})})}) {
    // The buffer starts with content to show what a refusal does to it: encode_row leaves it
    // empty, even though the first slot, 7, could be encoded.
    Bytes refused_row = {1, 2, 3};
    auto w = encode_row(std::vector<Value>{Value::integer(7), too_deep}, refused_row);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().message(), kTooDeep);
    EXPECT_TRUE(refused_row.empty());
    Bytes cell;
    ASSERT_FALSE(encode_value_cell(too_deep, cell).has_value());
    EXPECT_TRUE(cell.empty());
    KeyBuffer refused_key = {9};
    auto k = encode_key_value(too_deep, refused_key);
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().message(), kTooDeep);
    // Unlike encode_row, the key encoder appends, so a refusal must leave the bytes already in the
    // buffer as they were and add nothing.
    EXPECT_EQ(refused_key, KeyBuffer{9});
    // One bad item refuses the whole key, even when the item before it is valid.
    ASSERT_FALSE(encode_key_values(std::vector<Value>{Value::integer(1), too_deep}).has_value());
  }

  // One level more around the deepest encodings: count 1, then 00 and the cell.
  Bytes cell;
  ASSERT_TRUE(encode_value_cell(deepest, cell));
  Bytes deeper_payload = {1, 0, 0, 0, 0};
  deeper_payload.insert(deeper_payload.end(), cell.begin(), cell.end());
  auto read_row = decode_array_value(deeper_payload);
  ASSERT_FALSE(read_row.has_value());
  EXPECT_EQ(read_row.error().message(), kTooDeep);
  KeyBuffer deeper_key;
  // key[0] is the array tag, so this makes the over-deep key directly and bypasses the encoder's
  // depth check.
  encode_key_bytes(key[0], key, deeper_key);
  auto read_key = decode_key_value(deeper_key);
  ASSERT_FALSE(read_key.has_value());
  EXPECT_EQ(read_key.error().message(), kTooDeep);
}

TEST(RowDecode, wanted_slots_fill_targets_and_leave_missing_slots_untouched) {
  Bytes row;
  EXPECT_TRUE(encode_row(std::vector<Value>{Value::integer(1), Value::text("b"), Value::integer(3)}, row));
  std::vector<Value> out = {Value::text("keep"), Value::text("keep"), Value::text("keep")};
  // Entry i of slots goes to entry i of targets. Slot 1 ("b") lands in out[0]; slot 5 is past the
  // three stored slots, so out[2] keeps its old value; out[1] is nobody's target.
  const std::uint16_t slots[] = {1, 5};
  const std::size_t targets[] = {0, 2};
  ASSERT_TRUE(decode_row_value(row, slots, targets, out).has_value());
  EXPECT_EQ(out[0].as_text(), "b");
  EXPECT_EQ(out[1].as_text(), "keep");
  EXPECT_EQ(out[2].as_text(), "keep");
}

// One slot read alone answers as the general decoder does for that slot:
// the same value, NULL past the slot count, the same error for a fault in
// the slot's own cell or in any cell before it.
TEST(RowDecode, one_slot_reads_as_the_general_decoder) {
  // Several rows have a sound slot next to a damaged one. In the row starting 02 80 00 0A, slot 0
  // holds invalid UTF-8, so reading slot 1 must report that error although its integer is intact.
  // In 02 80 01 0A the bitmap marks slot 0 as NULL, so the bad cell belongs to slot 1.
  const char* const rows[] = {
      "03 80 02 04 05 00 00 00 00 00 00 00 02 02 00 00 00 61 62",
      "04 80 00 03 01 05 00 00 00 00 00 00 F0 3F 07 02 00 00 00 02 03 00 00 00 78 79 7A",
      "03 00 02 04 08 00 00 00 05 00 00 00 00 00 00 00 02 02 00 00 00 61 62",
      "01 00 00 03 02 00 00 00 01 01",
      "05",
      "09 80 00",
      "02 80 00 02 05 00 00 00 61 04 01",
      "02 80 00 04 01 02 04 01 02 03 04 05 06 07 08",
      "02 80 00 04 01 02 03 04 05 06 07 08 04 01",
      "02 80 00 02 05 00 00 00 61 62 63 64 65 02 09 00 00 00 61",
      "02 80 00 0A 01 00 00 00 C0 04 01 00 00 00 00 00 00 00",
      "02 80 01 0A 01 00 00 00 C0",
      "02 80 00 10 00 00 00 00 04 01 00 00 00 00 00 00 00",
      "02 80 00 09 01 00 00 00 02 00 00 00 03 00 00 00 00 00 00 00 07 01 00",
  };
  auto answer = [](const Result<Value, SqlError>& r) { return r ? displays(std::vector<Value>{*r}) : r.error().message(); };
  for (const char* text : rows) {
    const Bytes row = hex(text);
    // Going up to slot 5 reads past the end of the complete rows too, since they have at most four
    // slots.
    for (std::uint16_t slot = 0; slot < 6; ++slot) {
      // decode_row_value leaves a missing slot's target untouched, so the default NULL here is
      // what makes the expected answer NULL past the slot count.
      Value general;
      const std::size_t target = 0;
      auto status = decode_row_value(row, std::span<const std::uint16_t>(&slot, 1),
                                     std::span<const std::size_t>(&target, 1), std::span<Value>(&general, 1));
      const std::string expected = status ? displays(std::vector<Value>{general}) : status.error().message();
      EXPECT_EQ(answer(decode_row_slot(row, slot)), expected) << text << " slot " << slot;
    }
  }
}

TEST(RowPatch, same_size_cells_patch_in_place) {
  Bytes row;
  EXPECT_TRUE(encode_row(std::vector<Value>{Value::text("abcdefgh")}, row));
  // The first cell follows two header bytes and one bitmap byte, enough for up to eight slots.
  const std::size_t cell = 3;
  Bytes before = row;
  auto refused = EncodedRow::patch_cell(row, cell, true, Value::integer(7));
  ASSERT_TRUE(refused.has_value());
  // A result of false means the value does not fit the cell and the row is unchanged; an error is
  // kept for rows whose bytes cannot be read. The caller has to check both.
  EXPECT_FALSE(*refused);
  EXPECT_EQ(row, before);
  // NULL is recorded in the bitmap and has no cell, so a cell patch cannot store it. A text of
  // five bytes fails for its size, as the cell holds eight.
  EXPECT_FALSE(*EncodedRow::patch_cell(row, cell, true, Value()));
  EXPECT_FALSE(*EncodedRow::patch_cell(row, cell, true, Value::text("short")));
  EXPECT_TRUE(*EncodedRow::patch_cell(row, cell, true, Value::text("ijklmnop")));
  EXPECT_EQ(decode_all(row)[0].as_text(), "ijklmnop");
  // Only the payload size has to match, not the type: an eight-byte blob replaces an eight-byte
  // text and the tag changes with it. The timestamp below takes over an integer's cell in the same
  // way.
  auto ok = EncodedRow::patch_cell(row, cell, true, Value::blob(Bytes(8, 0x41)));
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok);
  EXPECT_EQ(decode_all(row)[0].to_display(), "X'4141414141414141'");

  Bytes ints;
  EXPECT_TRUE(encode_row(std::vector<Value>{Value::integer(1)}, ints));
  EXPECT_TRUE(*EncodedRow::patch_cell(ints, 3, true, Value::timestamp(9)));
  EXPECT_EQ(decode_all(ints)[0].as_timestamp(), 9);
  // The row is 12 bytes long (two header, one bitmap, one tag, eight payload), so offset 20 lies
  // outside it and gives an error rather than false.
  auto past_end = EncodedRow::patch_cell(ints, 20, true, Value::integer(1));
  ASSERT_FALSE(past_end.has_value());
  EXPECT_EQ(past_end.error().message(), "invalid value: truncated column data");
  // A cell whose payload runs past the row is refused with the same text.
  Bytes cut = hex("01 80 00 02 05 00 00 00 61");
  auto cut_cell = EncodedRow::patch_cell(cut, 3, true, Value::text("abcde"));
  ASSERT_FALSE(cut_cell.has_value());
  EXPECT_EQ(cut_cell.error().message(), "invalid value: truncated column data");
}

TEST(RowSetColumn, replaces_and_grows_rows) {
  Bytes row;
  EXPECT_TRUE(encode_row(std::vector<Value>{Value::integer(1), Value(), Value::text("c")}, row));
  Bytes out;
  // Setting slot 10 of a three-slot row raises the count to 11 and fills slots 3 to 9 with NULL.
  // The bitmap grows from one byte to two, so the cells move as well.
  ASSERT_TRUE(EncodedRow::set_column(row, 10, Value::integer(9), out).has_value());
  EXPECT_EQ(row_slot_count(out), 11u);
  EXPECT_EQ(displays(decode_all(out)), "1|NULL|c|NULL|NULL|NULL|NULL|NULL|NULL|NULL|9|");

  // Setting NULL takes slot 0's cell out, and the next call puts a new cell between two existing
  // ones. Both start from row, which stays unchanged, and replace what out held before.
  ASSERT_TRUE(EncodedRow::set_column(row, 0, Value(), out).has_value());
  EXPECT_EQ(displays(decode_all(out)), "NULL|NULL|c|");
  ASSERT_TRUE(EncodedRow::set_column(row, 1, Value::text("bb"), out).has_value());
  EXPECT_EQ(displays(decode_all(out)), "1|bb|c|");

  // A flag-clear row comes out compact.
  const Bytes clear = hex("01 00 00 04 08 00 00 00 05 00 00 00 00 00 00 00");
  ASSERT_TRUE(EncodedRow::set_column(clear, 1, Value::boolean(false), out).has_value());
  // Bits past the slot count are set when the row grows.
  EXPECT_EQ(to_hex(out), "02 80 FC 04 05 00 00 00 00 00 00 00 03 00");

  // The slot count shares its 16 bits with the flag, so it can reach at most 32,767, which makes
  // 32,766 the highest usable index. Even a NULL is refused beyond that.
  auto big = EncodedRow::set_column(row, 32767, Value(), out);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "invalid value: encoded row column index must be less than 32767");
  // A single byte is too short for the two-byte header, so the source row itself is refused.
  EXPECT_FALSE(EncodedRow::set_column(hex("01"), 0, Value(), out).has_value());
}

}  // namespace
}  // namespace orvanta::sql
