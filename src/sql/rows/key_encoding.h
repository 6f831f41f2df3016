// Order-preserving key encoding of SQL values (table primary keys, index keys).
//
// Layer: sql (encoding). A stored format: keys written by one version are read
// by the next. The B+tree compares keys bytewise (then shorter first); for values
// of one type the byte order of their encodings is the value order. Big-endian
// where the table says so, unlike every other stored format.
//
// A key is the concatenation of one item per value, nothing between them and no
// count. An item is the value's storage type code byte and then:
//
//   CODE  TYPE       FORM AFTER THE CODE BYTE
//    0    NULL       nothing
//    1    BLOB       escaped string of the bytes
//    2    TEXT       escaped string of the UTF-8 bytes
//    3    BOOLEAN    1 byte: 00 false, 01 true
//    4    INTEGER    signed marker form
//    5    REAL       8 bytes big-endian: bits ^ FFFF..FF if sign set, else ^ 8000..00
//    6    TIME       signed marker form of the microseconds
//    7    DATE       signed marker form of the day count (widened to 64 bits)
//    8    TIMESTAMP  signed marker form of the microseconds
//    9    INTERVAL   16 bytes: months BE ^ 80000000, days BE ^ 80000000,
//                    micros BE ^ 8000000000000000
//   10    JSON       escaped string of the text
//   11-13 JSONB, TSVECTOR, TSQUERY: escaped string of the stored bytes
//   14    ARRAY      escaped string of the concatenated element items
//   15    VECTOR     escaped string of: u16 LE count, then each binary32 LE
//
// Escaped string: 00 in the content becomes 00 FF; one 00 ends the string.
// Signed marker form of v: 0 is 80; v > 0 is 80+n then the n big-endian bytes
// of v without leading zero bytes; v < 0 is 80-n then the n bytes of -v (as
// unsigned) each XOR FF.
//
// Examples: INTEGER 1 = 04 81 01; INTEGER -256 = 04 7E FE FF; TEXT 'ab' =
// 02 61 62 00; BLOB 00 01 = 01 00 FF 01 00; (INTEGER 1, TEXT 'x') = 04 81 01 02 78 00.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/endian.h"
#include "common/result.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql {

using KeyBuffer = std::vector<std::uint8_t>;

// Appends one item; "array nesting too deep" (nothing appended) for arrays
// nested deeper than kMaxArrayNesting, which no decoder would read back.
Result<void, SqlError> encode_key_value(const Value& v, KeyBuffer& out);
// Appends `code` and the signed marker form of `v`.
void encode_key_integer(std::uint8_t code, std::int64_t v, KeyBuffer& out);
// The item encode_key_integer appends, in place: at most 10 bytes.
struct IntegerKeyItem {
  std::array<std::uint8_t, 10> bytes{};
  std::uint8_t size = 0;
  std::span<const std::uint8_t> view() const noexcept { return {bytes.data(), size}; }
};
// Inline, and written as two stores that later reads of the key find whole:
// a primary key is built for every inserted row.
inline IntegerKeyItem integer_key_item(std::uint8_t code, std::int64_t v) {
  const bool negative = v < 0;
  const std::uint64_t m = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  // n = 0 for v = 0: the marker alone.
  const int n = (64 - std::countl_zero(m) + 7) / 8;
  const auto marker = static_cast<std::uint8_t>(negative ? 0x80 - n : 0x80 + n);
  // The n low bytes of m (flipped for a negative v) at the top of a word,
  // then byte-reversed: their big-endian order from the word's low byte up,
  // zeros after them. For n = 0 the word is 0 and the shift is 0.
  const std::uint64_t data = __builtin_bswap64((negative ? ~m : m) << ((64 - 8 * n) & 63));
  IntegerKeyItem item;
  store_u64_le(item.bytes.data(), code | (std::uint64_t{marker} << 8) | (data << 16));
  store_u16_le(item.bytes.data() + 8, static_cast<std::uint16_t>(data >> 48));
  item.size = static_cast<std::uint8_t>(2 + n);
  return item;
}
// The key of one INTEGER value: encode_key_values({Value::integer(v)}).
inline IntegerKeyItem integer_value_key(std::int64_t v) {
  return integer_key_item(static_cast<std::uint8_t>(StorageTypeCode::Integer), v);
}
// Appends `code` and the escaped string of `bytes`.
void encode_key_bytes(std::uint8_t code, std::span<const std::uint8_t> bytes, KeyBuffer& out);
// The items of all values in order.
Result<KeyBuffer, SqlError> encode_key_values(std::span<const Value> values);

// A TEXT as the TEXT of its collation key, an INTERVAL through
// Value::normalize_for_collation with the same collation, anything else as
// encode_key_value.
Result<void, SqlError> encode_index_key_value(const Value& v, std::optional<Collation> collation, KeyBuffer& out);

// The text whose bytewise order is the collated order: NoCase folds A-Z, Rtrim
// drops trailing spaces, others unchanged. Borrows `text` unless folding copied
// it (then `storage` holds the copy).
std::string_view collation_key(std::optional<Collation> collation, std::string_view text,
                               std::string& storage);

// The canonical form of an interval: equal total lengths give equal forms.
Interval canonical_interval(const Interval& v);

struct DecodedKeyValue {
  Value value;
  std::size_t consumed = 0;
};

struct DecodedKeyInt {
  std::int64_t value = 0;
  std::size_t consumed = 0;
};

Result<DecodedKeyValue, SqlError> decode_key_value(std::span<const std::uint8_t> bytes);
// n items one after another; bytes after the n-th are ignored.
Result<std::vector<Value>, SqlError> decode_key(std::span<const std::uint8_t> bytes, std::size_t n);
// The signed marker form (the bytes after the code byte).
Result<DecodedKeyInt, SqlError> decode_key_int(std::span<const std::uint8_t> bytes);

// Arrays nest at most this deep in stored keys and rows; deeper input is
// refused, by the encoders and the decoders alike, instead of exhausting the
// stack.
inline constexpr int kMaxArrayNesting = 64;

// "array nesting too deep" when `v` holds arrays nested more than
// kMaxArrayNesting levels (a top-level array is one level).
Result<void, SqlError> check_array_nesting(const Value& v);

}  // namespace orvanta::sql
