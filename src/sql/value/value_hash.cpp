// Value::hash: a discriminant, then the payload, so that values the hash tables
// find equal (INTEGER 1 and REAL 1.0, REAL 0.0 and -0.0, any two NaNs) hash alike.
#include "sql/value/value_hash.h"

#include <bit>
#include <cstring>

#include "common/endian.h"
#include "sql/value/value.h"

namespace orvanta::sql {

namespace {

// Discriminants; INTEGER and REAL share one.
enum Discriminant : std::uint8_t {
  // The discriminant is written ahead of the payload, so TEXT and BLOB values with the same bytes
  // feed different input to the hasher.
  kNull, kNumber, kText, kBlob, kBoolean, kTime, kDate, kTimestamp, kInterval, kJson,
  kJsonb, kTsVector, kTsQuery, kArray, kVector,
};

std::uint64_t number_bits(double x) {
  if (x == 0.0) return 0;  // 0.0 and -0.0 alike
  if (x != x) return 0x7FF8000000000000;  // every NaN alike
  return std::bit_cast<std::uint64_t>(x);
}

}  // namespace

void ValueHasher::write_bytes(std::span<const std::uint8_t> bytes) {
  // The length goes in first, so "ab" then "c" differs from "a" then "bc" when several strings
  // feed one hasher, and trailing zero bytes still count.
  write_u64(bytes.size());
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) mix(load_u64_le(bytes.data() + i));
  std::uint64_t tail = 0;
  for (std::size_t k = 0; i < bytes.size(); ++i, ++k) {
    // The last 0 to 7 bytes are packed low byte first. For 10 bytes, the loop above takes 8 and
    // the other two land at shifts 0 and 8.
    tail |= static_cast<std::uint64_t>(bytes[i]) << (8 * k);
  }
  mix(tail);
}

void ValueHasher::write_str(std::string_view s) {
  write_bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

std::uint64_t ValueHasher::finish() const {
  // Works on a copy, so the hasher's state is unchanged. Every step is reversible, so distinct
  // states keep distinct results while the bits are spread across the word.
  std::uint64_t h = state_;
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  h ^= h >> 33;
  return h;
}

void Value::hash(ValueHasher& h) const {
  switch (tag()) {
    case TypeTag::Null: h.write_u8(kNull); return;
    case TypeTag::Integer:
      h.write_u8(kNumber);
      // Integers hash through double to match an equal REAL. Large neighbours such as
      // 9007199254740992 and 9007199254740993 then share a hash, and equality has to separate
      // them.
      h.write_u64(number_bits(static_cast<double>(as_integer())));
      return;
    case TypeTag::Real:
      h.write_u8(kNumber);
      h.write_u64(number_bits(as_real()));
      return;
    case TypeTag::Text: h.write_u8(kText); h.write_str(as_text()); return;
    case TypeTag::Json: h.write_u8(kJson); h.write_str(as_json()); return;
    case TypeTag::Blob: h.write_u8(kBlob); h.write_bytes(as_blob()); return;
    case TypeTag::Jsonb: h.write_u8(kJsonb); h.write_bytes(shared_bytes()); return;
    case TypeTag::TsVector: h.write_u8(kTsVector); h.write_bytes(shared_bytes()); return;
    case TypeTag::TsQuery: h.write_u8(kTsQuery); h.write_bytes(shared_bytes()); return;
    case TypeTag::Boolean: h.write_u8(kBoolean); h.write_u8(as_boolean() ? 1 : 0); return;
    case TypeTag::Time: h.write_u8(kTime); h.write_u64(static_cast<std::uint64_t>(as_time())); return;
    case TypeTag::Timestamp:
      h.write_u8(kTimestamp);
      h.write_u64(static_cast<std::uint64_t>(as_timestamp()));
      return;
    case TypeTag::Date: h.write_u8(kDate); h.write_u32(static_cast<std::uint32_t>(as_date())); return;
    case TypeTag::Interval: {
      // Hashing by field agrees with value_equals: 1 month and 30 days are distinct here, although
      // Value::cmp ranks them equal.
      const Interval& v = as_interval();
      h.write_u8(kInterval);
      h.write_u32(static_cast<std::uint32_t>(v.months));
      h.write_u32(static_cast<std::uint32_t>(v.days));
      h.write_u64(static_cast<std::uint64_t>(v.micros));
      return;
    }
    case TypeTag::Array:
      h.write_u8(kArray);
      // The count marks where the array ends, so [[1], 2] and [[1, 2]] feed different sequences.
      h.write_u64(as_array().size());
      for (const Value& e : as_array()) e.hash(h);
      return;
    case TypeTag::Vector:
      h.write_u8(kVector);
      h.write_u64(as_vector().size());
      // Raw bits, without the folding done by number_bits, because value_equals also compares
      // vector elements bit for bit.
      for (float f : as_vector()) h.write_u32(std::bit_cast<std::uint32_t>(f));
      return;
  }
}

std::uint64_t hash_value(const Value& v) {
  ValueHasher h;
  v.hash(h);
  return h.finish();
}

}  // namespace orvanta::sql
