// Order-preserving key encoding: writers, readers, collation keys and canonical
// intervals. The byte format is described in key_encoding.h.
#include "sql/rows/key_encoding.h"

#include <fmt/core.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "common/endian.h"
#include "sql/value/byte_append.h"
#include "sql/value/byte_string_value.h"

namespace orvanta::sql {

namespace {

// Turns SQL values into byte strings and reads them back. The encoders append a code byte and a
// payload to a caller's buffer; arrays and vectors build their payload in a buffer of their own
// and then pass through the same escaping as text and blobs. Decoding starts from a span, and each
// item reports how many bytes it took, which is how the next one is found. Nesting is checked
// before encoding and again while decoding, so recursion is bounded both ways. The index path
// first maps text and intervals to forms in which values that compare equal share one key.
constexpr std::uint8_t code(StorageTypeCode c) { return static_cast<std::uint8_t>(c); }

// Sizes the output once, then writes; content without a zero byte is copied
// whole.
void append_escaped(KeyBuffer& out, std::span<const std::uint8_t> bytes) {
  // The zeros are counted first because each one takes two bytes in the output. The content 00 01
  // needs 2 + 1 + 1 = 4 bytes: 00 FF 01 00. `bytes` must not view `out` itself, since the resize
  // may move the buffer before the copy.
  const auto zeros = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), 0));
  const std::size_t start = out.size();
  out.resize(start + bytes.size() + zeros + 1);
  std::uint8_t* w = out.data() + start;
  if (zeros == 0) {
    // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) std::memcpy(w, bytes.data(), bytes.size());
    w += bytes.size();
  } else {
    for (std::uint8_t b : bytes) {
      *w++ = b;
      // 0xFF after an escaped zero is larger than any type code that can follow a terminator (at
      // most 15), so a string sorts before a longer one that continues it with a zero byte, even
      // when more items follow in the key.
      if (b == 0) *w++ = 0xFF;
    }
  }
  *w = 0x00;
}

// Only a view: the text must outlive its use.
std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Raw IEEE bits sort wrongly as bytes: negative numbers have the top bit set, and their larger
// magnitudes come out higher. Flipping just the sign bit lifts the positives above the negatives,
// and flipping every bit of a negative reverses its order. So 1.0 (3FF0...) becomes BFF0..., and
// -1.0 (BFF0...) becomes 400F FF....
void encode_real(double x, KeyBuffer& out) {
  std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  bits ^= (bits >> 63) ? ~std::uint64_t{0} : (std::uint64_t{1} << 63);
  out.push_back(code(StorageTypeCode::Real));
  append_u64_be(out, bits);
}

// Flipping the sign bit maps the signed range onto the unsigned one in order: -1 becomes 7FFFFFFF,
// 0 becomes 80000000. The fields are compared months first, then days, then micros, so two
// spellings of one length give different bytes unless the interval was made canonical beforehand.
void encode_interval(const Interval& v, KeyBuffer& out) {
  out.push_back(code(StorageTypeCode::Interval));
  append_u32_be(out, static_cast<std::uint32_t>(v.months) ^ 0x80000000u);
  append_u32_be(out, static_cast<std::uint32_t>(v.days) ^ 0x80000000u);
  append_u64_be(out, static_cast<std::uint64_t>(v.micros) ^ (std::uint64_t{1} << 63));
}

void encode_item(const Value& v, KeyBuffer& out);

// The elements' items are escaped as a whole, so a zero byte inside them, such as an inner
// terminator, is never taken for the end of the array. An array of one NULL has the content 00 and
// becomes 0E 00 FF 00, while an empty array is 0E 00. Each further level of nesting escapes the
// zeros again.
void encode_array(const std::vector<Value>& elements, KeyBuffer& out) {
  KeyBuffer content;
  for (const Value& e : elements) encode_item(e, content);
  encode_key_bytes(code(StorageTypeCode::Array), content, out);
}

// Elements are stored by their exact binary32 bits, so decoding gives back the same floats.
void encode_vector(const std::vector<float>& elements, KeyBuffer& out) {
  KeyBuffer content(2 + 4 * elements.size());
  store_u16_le(content.data(), static_cast<std::uint16_t>(elements.size()));
  for (std::size_t i = 0; i < elements.size(); ++i) {
    store_u32_le(content.data() + 2 + 4 * i, std::bit_cast<std::uint32_t>(elements[i]));
  }
  encode_key_bytes(code(StorageTypeCode::Vector), content, out);
}

// Integer division in C++ truncates towards zero, so a negative inexact quotient is lowered by
// one: -7 / 2 gives -3 and becomes -4. canonical_interval relies on this to get a remainder from 0
// up to just under one day for negative lengths too.
__int128 floor_div(__int128 a, __int128 b) {
  __int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int32_t clamp_i32(__int128 v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(v);
}

SqlError key_error(const char* text) { return invalid_value(text); }

// The content of an escaped string and the bytes it took (terminator included).
struct Unescaped {
  Bytes content;
  std::size_t consumed = 0;
};

// Reads up to the first zero that is not followed by 0xFF. For 00 FF 01 00 the scan stops at end =
// 3 with one escaped zero, so the content is 2 bytes and consumed is 4. Bytes after the terminator
// are left for the caller.
Result<Unescaped, SqlError> unescape(std::span<const std::uint8_t> b) {
  // Find the terminator first, counting the escaped zeros, so that the content
  // is sized once.
  std::size_t end = 0, escaped = 0;
  for (;; ++end) {
    // The scan steps over an 0xFF only when that byte lies inside `b`, so `end` can reach b.size()
    // but not pass it, and testing for equality is enough.
    if (end == b.size()) return std::unexpected(key_error("unterminated null-escaped string"));
    if (b[end] != 0) continue;
    if (end + 1 < b.size() && b[end + 1] == 0xFF) {
      ++escaped;
      ++end;
      continue;
    }
    break;
  }
  Unescaped r;
  r.content.resize(end - escaped);
  if (escaped == 0) {
    if (end != 0) std::memcpy(r.content.data(), b.data(), end);
  } else {
    std::uint8_t* w = r.content.data();
    for (std::size_t i = 0; i < end; ++i) {
      *w++ = b[i];
      if (b[i] == 0) ++i;  // skip the 0xFF after an escaped zero
    }
  }
  r.consumed = end + 1;
  return r;
}

Result<DecodedKeyValue, SqlError> decode_item(std::span<const std::uint8_t> bytes, int depth);

Result<Value, SqlError> decode_array_content(const Bytes& content, int depth) {
  // The outermost array arrives with depth 0, so 64 levels are read and a 65th is refused, the
  // same limit that check_nesting applies when writing.
  if (depth >= kMaxArrayNesting) return std::unexpected(key_error("array nesting too deep"));
  std::vector<Value> elements;
  std::span<const std::uint8_t> rest(content);
  // Elements carry no count; they run until the unescaped content is used up. Every decoded item
  // consumes at least its code byte, so the loop always advances.
  while (!rest.empty()) {
    DecodedKeyValue item = ORV_TRY(decode_item(rest, depth + 1));
    elements.push_back(std::move(item.value));
    rest = rest.subspan(item.consumed);
  }
  return Value::array(std::move(elements));
}

Result<Value, SqlError> decode_vector_content(const Bytes& content) {
  // The two count bytes must be there before they are read. The next check then demands the exact
  // size, for instance 6 bytes for one element, so neither missing nor extra bytes pass and the
  // reads below stay in bounds.
  if (content.size() <= 1) return std::unexpected(key_error("truncated vector key"));
  const std::size_t n = load_u16_le(content.data());
  if (content.size() != 2 + 4 * n) return std::unexpected(key_error("truncated vector key"));
  std::vector<float> elements(n);
  for (std::size_t i = 0; i < n; ++i) {
    elements[i] = std::bit_cast<float>(load_u32_le(content.data() + 2 + 4 * i));
  }
  return Value::vector(std::move(elements));
}

constexpr Utf8Refusals kKeyUtf8Refusals{"invalid UTF-8 in key", "invalid UTF-8 in JSON key"};

// The content of an escaped string that holds no zero byte (the terminator
// is the first zero, not followed by 0xFF), read in place; none for any
// other, which unescape reads (or refuses).
std::optional<std::span<const std::uint8_t>> unescaped_in_place(std::span<const std::uint8_t> b) {
  const void* zero = std::memchr(b.data(), 0, b.size());
  if (zero == nullptr) return std::nullopt;
  const std::size_t end = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - b.data());
  if (end + 1 < b.size() && b[end + 1] == 0xFF) return std::nullopt;
  return b.first(end);
}

Result<DecodedKeyValue, SqlError> decode_escaped_item(std::uint8_t c,
                                                      std::span<const std::uint8_t> rest,
                                                      int depth) {
  // Arrays and vectors always go through unescape, because their decoders take an owned buffer of
  // plain content.
  const bool byte_string = c != code(StorageTypeCode::Array) && c != code(StorageTypeCode::Vector);
  if (byte_string) {
    // Most texts hold no zero byte: no copy of the content is made for them.
    if (const auto content = unescaped_in_place(rest)) {
      return DecodedKeyValue{ORV_TRY(byte_string_value(c, *content, kKeyUtf8Refusals)),
                             2 + content->size()};
    }
  }
  Unescaped u = ORV_TRY(unescape(rest));
  const std::size_t consumed = 1 + u.consumed;
  switch (static_cast<StorageTypeCode>(c)) {
    case StorageTypeCode::Array:
      return DecodedKeyValue{ORV_TRY(decode_array_content(u.content, depth)), consumed};
    case StorageTypeCode::Vector:
      return DecodedKeyValue{ORV_TRY(decode_vector_content(u.content)), consumed};
    default:
      return DecodedKeyValue{ORV_TRY(byte_string_value(c, u.content, kKeyUtf8Refusals)), consumed};
  }
}

Result<DecodedKeyValue, SqlError> decode_item(std::span<const std::uint8_t> bytes, int depth) {
  if (bytes.empty()) return std::unexpected(key_error("empty key data"));
  const std::uint8_t c = bytes[0];
  const auto rest = bytes.subspan(1);
  switch (c) {
    case 0: return DecodedKeyValue{Value(), 1};
    case 1: case 2: case 10: case 11: case 12: case 13: case 14: case 15:
      return decode_escaped_item(c, rest, depth);
    case 3:
      if (rest.empty()) return std::unexpected(key_error("truncated boolean"));
      return DecodedKeyValue{Value::boolean(rest[0] != 0), 2};
    // These four types share the marker form, and only the code byte tells which value to build
    // from the integer.
    case 4: case 6: case 7: case 8: {
      const DecodedKeyInt k = ORV_TRY(decode_key_int(rest));
      Value v;
      if (c == 4) v = Value::integer(k.value);
      if (c == 6) v = Value::time(k.value);
      if (c == 8) v = Value::timestamp(k.value);
      // A day count is stored as a 64-bit integer, so one beyond 32 bits can be read; it saturates
      // at the nearest limit instead of wrapping round to a date of the other sign.
      if (c == 7) v = Value::date(clamp_i32(k.value));
      return DecodedKeyValue{std::move(v), 1 + k.consumed};
    }
    case 5: {
      if (rest.size() < 8) return std::unexpected(key_error("truncated real"));
      std::uint64_t bits = load_u64_be(rest.data());
      // The encoder left the top bit set for non-negative numbers and clear for negative ones, so
      // the test here is the reverse of the one in encode_real.
      bits = (bits >> 63) ? bits & ~(std::uint64_t{1} << 63) : ~bits;
      return DecodedKeyValue{Value::real(std::bit_cast<double>(bits)), 9};
    }
    case 9: {
      if (rest.size() < 16) return std::unexpected(key_error("truncated interval"));
      const Interval iv{static_cast<std::int32_t>(load_u32_be(rest.data()) ^ 0x80000000u),
                        static_cast<std::int32_t>(load_u32_be(rest.data() + 4) ^ 0x80000000u),
                        static_cast<std::int64_t>(load_u64_be(rest.data() + 8) ^
                                                  (std::uint64_t{1} << 63))};
      return DecodedKeyValue{Value::interval(iv), 17};
    }
    default: return std::unexpected(invalid_value(fmt::format("unknown key tag: {}", c)));
  }
}

}  // namespace

void encode_key_integer(std::uint8_t c, std::int64_t v, KeyBuffer& out) {
  const IntegerKeyItem item = integer_key_item(c, v);
  // Appended whole: a resize would zero the bytes first.
  out.insert(out.end(), item.bytes.data(), item.bytes.data() + item.size);
}

void encode_key_bytes(std::uint8_t c, std::span<const std::uint8_t> bytes, KeyBuffer& out) {
  out.push_back(c);
  append_escaped(out, bytes);
}

namespace {

// Walks the whole value before a byte is written, so a refusal leaves the output as it was and
// encode_item can recurse without checks of its own. Depth counts the arrays around `v`; a scalar
// inside the 64th level is still accepted.
Result<void, SqlError> check_nesting(const Value& v, int depth) {
  if (!v.is(TypeTag::Array)) return {};
  if (depth >= kMaxArrayNesting) return std::unexpected(key_error("array nesting too deep"));
  for (const Value& e : v.as_array()) ORV_CHECK(check_nesting(e, depth + 1));
  return {};
}

// The item of a value whose nesting has been checked.
void encode_item(const Value& v, KeyBuffer& out) {
  const std::uint8_t c = code(storage_code_of(v.tag()));
  switch (v.tag()) {
    case TypeTag::Null: out.push_back(c); return;
    case TypeTag::Blob: encode_key_bytes(c, v.as_blob(), out); return;
    case TypeTag::Text: encode_key_bytes(c, text_bytes(v.as_text()), out); return;
    case TypeTag::Json: encode_key_bytes(c, text_bytes(v.as_json()), out); return;
    case TypeTag::Jsonb:
    case TypeTag::TsVector:
    case TypeTag::TsQuery: encode_key_bytes(c, v.shared_bytes(), out); return;
    case TypeTag::Boolean:
      out.push_back(c);
      out.push_back(v.as_boolean() ? 1 : 0);
      return;
    case TypeTag::Integer: encode_key_integer(c, v.as_integer(), out); return;
    case TypeTag::Time: encode_key_integer(c, v.as_time(), out); return;
    case TypeTag::Date: encode_key_integer(c, v.as_date(), out); return;
    case TypeTag::Timestamp: encode_key_integer(c, v.as_timestamp(), out); return;
    case TypeTag::Real: encode_real(v.as_real(), out); return;
    case TypeTag::Interval: encode_interval(v.as_interval(), out); return;
    case TypeTag::Array: encode_array(v.as_array(), out); return;
    case TypeTag::Vector: encode_vector(v.as_vector(), out); return;
  }
}

}  // namespace

Result<void, SqlError> check_array_nesting(const Value& v) { return check_nesting(v, 0); }

Result<void, SqlError> encode_key_value(const Value& v, KeyBuffer& out) {
  ORV_CHECK(check_array_nesting(v));
  encode_item(v, out);
  return {};
}

Result<KeyBuffer, SqlError> encode_key_values(std::span<const Value> values) {
  KeyBuffer out;
  // Room for a typical item each (an integer takes at most 10 bytes), so a
  // short key is built without regrowing byte by byte.
  out.reserve(16 * values.size());
  // A failure on a later value discards the items already built, since the buffer is local.
  for (const Value& v : values) ORV_CHECK(encode_key_value(v, out));
  return out;
}

std::string_view collation_key(std::optional<Collation> collation, std::string_view text,
                               std::string& storage) {
  switch (collation.value_or(Collation::Binary)) {
    case Collation::NoCase: {
      bool has_upper = false;
      // Only ASCII letters fold. Every byte of a multi-byte UTF-8 character is 0x80 or above, so
      // such characters pass through unchanged.
      for (char ch : text) has_upper |= (ch >= 'A' && ch <= 'Z');
      if (!has_upper) return text;
      storage.assign(text);
      for (char& ch : storage) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
      }
      return storage;
    }
    case Collation::Rtrim: {
      while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
      return text;
    }
    case Collation::Binary:
    case Collation::IntervalLength: return text;
  }
  return text;
}

Interval canonical_interval(const Interval& v) {
  constexpr __int128 kDay = kMicrosPerDay;
  // The sum is taken in 128 bits, as the months alone can exceed 64 bits of microseconds. Whatever
  // fits in 64 bits goes entirely into micros, so one day and 86,400,000,000 microseconds both
  // give {0, 0, 86400000000}.
  const __int128 length = static_cast<__int128>(v.months) * kMicrosPerMonth +
                          static_cast<__int128>(v.days) * kDay + v.micros;
  if (length >= INT64_MIN && length <= INT64_MAX) {
    return Interval{0, 0, static_cast<std::int64_t>(length)};
  }
  const __int128 whole_days = floor_div(length, kDay);
  const __int128 rest = length - whole_days * kDay;
  // Puts as many whole days back into micros as fit, leaving few for the days and months. A length
  // of 2^63 has 106,751,991 whole days, of which 106,751,990 move back; one day remains, with
  // micros of 2^63 less a day. The negative branch does the same towards INT64_MIN.
  const __int128 moved = length > 0
                             ? floor_div(static_cast<__int128>(INT64_MAX) - rest, kDay)
                             : -floor_div(rest + (static_cast<__int128>(1) << 63), kDay);
  const __int128 remaining_days = whole_days - moved;
  // Flooring keeps days between 0 and 29 while months fit: -1 remaining day becomes -1 month and
  // 29 days.
  const std::int32_t months = clamp_i32(floor_div(remaining_days, 30));
  // Only lengths at the very edge of the representable range can leave more
  // days than 32 bits hold once months saturate; those saturate too.
  const std::int32_t days = clamp_i32(remaining_days - static_cast<__int128>(30) * months);
  return Interval{months, days, static_cast<std::int64_t>(rest + moved * kDay)};
}

Value Value::normalize_for_collation(std::optional<Collation> collation) const {
  if (is(TypeTag::Text) && (collation == Collation::NoCase || collation == Collation::Rtrim)) {
    std::string storage;
    const std::string_view key = collation_key(collation, as_text(), storage);
    return Value::text(key);
  }
  // An interval under any other collation keeps its own months, days and micros.
  if (is(TypeTag::Interval) && (!collation || *collation == kNoCollation)) {
    return Value::interval(canonical_interval(as_interval()));
  }
  return *this;
}

Result<void, SqlError> encode_index_key_value(const Value& v, std::optional<Collation> collation, KeyBuffer& out) {
  if (v.is(TypeTag::Text)) {
    // `storage` must live until the bytes are written, because the collation key may be a view
    // into it. Encoding the key directly avoids building a temporary Value.
    std::string storage;
    encode_key_bytes(code(StorageTypeCode::Text), text_bytes(collation_key(collation, v.as_text(), storage)), out);
    return {};
  }
  if (v.is(TypeTag::Interval)) return encode_key_value(v.normalize_for_collation(collation), out);
  return encode_key_value(v, out);
}

Result<DecodedKeyValue, SqlError> decode_key_value(std::span<const std::uint8_t> bytes) {
  return decode_item(bytes, 0);
}

Result<std::vector<Value>, SqlError> decode_key(std::span<const std::uint8_t> bytes, std::size_t n) {
  std::vector<Value> values;
  values.reserve(n);
  // A key with fewer than n items fails on the first one missing, with the error for empty key
  // data.
  for (std::size_t i = 0; i < n; ++i) {
    DecodedKeyValue item = ORV_TRY(decode_key_value(bytes));
    values.push_back(std::move(item.value));
    bytes = bytes.subspan(item.consumed);
  }
  return values;
}

Result<DecodedKeyInt, SqlError> decode_key_int(std::span<const std::uint8_t> d) {
  if (d.empty()) return std::unexpected(key_error("truncated integer"));
  const std::uint8_t k = d[0];
  // The marker's distance from 0x80 is the number of bytes that follow, at most 8 either way.
  if (k < 0x78 || k > 0x88) return std::unexpected(key_error("invalid integer width"));
  if (k == 0x80) return DecodedKeyInt{0, 1};
  if (k < 0x80) {
    const std::size_t n = 0x80 - k;
    if (d.size() < n + 1) return std::unexpected(key_error("truncated negative integer"));
    std::uint64_t m = 0;
    // Undoes the flip while reading: 7E FE FF has n = 2, the bytes become 01 00, m is 256 and the
    // result is -256.
    for (std::size_t i = 1; i <= n; ++i) m = (m << 8) | static_cast<std::uint8_t>(d[i] ^ 0xFF);
    // A magnitude of exactly 2^63 is allowed, as it is INT64_MIN; the unsigned 0 - m below yields
    // it without signed overflow.
    if (m > (std::uint64_t{1} << 63)) return std::unexpected(key_error("negative integer out of range"));
    return DecodedKeyInt{static_cast<std::int64_t>(0 - m), n + 1};
  }
  const std::size_t n = k - 0x80;
  if (d.size() < n + 1) return std::unexpected(key_error("truncated positive integer"));
  // With all 8 bytes in use, a set top bit would mean a value above INT64_MAX, which the cast
  // would turn negative.
  if (n == 8 && (d[1] & 0x80)) return std::unexpected(key_error("positive integer out of range"));
  std::uint64_t m = 0;
  for (std::size_t i = 1; i <= n; ++i) m = (m << 8) | d[i];
  return DecodedKeyInt{static_cast<std::int64_t>(m), n + 1};
}

}  // namespace orvanta::sql
