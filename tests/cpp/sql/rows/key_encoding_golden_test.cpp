// Golden bytes of the order-preserving key encoding, both ways, and the
// decoder's refusals.
#include <gtest/gtest.h>

#include <cmath>

#include "sql/rows/key_encoding.h"
#include "sql/sql_test_util.h"

namespace orvanta::sql {
namespace {

using test::hex;
using test::to_hex;

// Pairs a value with its complete key item in hex, tag byte first. The same pair is used for
// encoding and for decoding.
struct Golden {
  Value value;
  const char* bytes;
};

// After tag 04, 80 stands for zero, 81 to 88 for a positive number with one to eight magnitude
// bytes, and 7F down to 78 for a negative one whose magnitude bytes are inverted. So -255 (FF) is
// 7F 00 and -256 (01 00) is 7E FE FF, which sorts lower. A real is stored big-endian with its sign
// bit flipped when positive and with all bits inverted when negative: 1.0 turns 3F F0 into BF F0,
// and -1.0 turns BF F0 into 40 0F.
std::vector<Golden> golden_items() {
  // Text and blobs end in 00, and a zero byte inside them is written 00 FF. An array encodes its
  // items and then escapes the result again: the NULL in {1, NULL} is 00, which becomes 00 FF
  // before the closing 00. A vector's payload is escaped the same way: 02 00 is the count, 00 00
  // 80 3F is 1.0 with its low byte first, and four zero bytes are 0.0.
  return {
      {Value(), "00"},
      {Value::integer(0), "04 80"},
      {Value::integer(1), "04 81 01"},
      {Value::integer(255), "04 81 FF"},
      {Value::integer(256), "04 82 01 00"},
      {Value::integer(-1), "04 7F FE"},
      {Value::integer(-255), "04 7F 00"},
      {Value::integer(-256), "04 7E FE FF"},
      {Value::integer(INT64_MAX), "04 88 7F FF FF FF FF FF FF FF"},
      {Value::integer(INT64_MIN), "04 78 7F FF FF FF FF FF FF FF"},
      {Value::date(0), "07 80"},
      {Value::real(1.0), "05 BF F0 00 00 00 00 00 00"},
      {Value::real(-1.0), "05 40 0F FF FF FF FF FF FF"},
      {Value::real(0.0), "05 80 00 00 00 00 00 00 00"},
      {Value::real(-0.0), "05 7F FF FF FF FF FF FF FF"},
      {Value::text("ab"), "02 61 62 00"},
      {Value::text(""), "02 00"},
      {Value::blob({0x00, 0x01}), "01 00 FF 01 00"},
      {Value::blob({0x61}), "01 61 00"},
      {Value::blob({0x61, 0x00}), "01 61 00 FF 00"},
      {Value::array({Value::text("a"), Value::blob({0x00})}), "0E 02 61 00 FF 01 00 FF FF 00 FF 00"},
      {Value::boolean(true), "03 01"},
      {Value::interval(1, 2, 3), "09 80 00 00 01 80 00 00 02 80 00 00 00 00 00 00 03"},
      {Value::array({Value::integer(1), Value()}), "0E 04 81 01 00 FF 00"},
      {Value::vector({1.0f, 0.0f}), "0F 02 00 FF 00 FF 00 FF 80 3F 00 FF 00 FF 00 FF 00 FF 00"},
  };
}

// Same type and same payload bits (distinguishes -0.0 from 0.0).
void expect_identical(const Value& a, const Value& b) {
  // The assertion leaves only this helper on a mismatch, which keeps the as_real calls below from
  // running on values of different types.
  ASSERT_EQ(a.tag(), b.tag());
  if (a.is(TypeTag::Real)) {
    EXPECT_EQ(std::signbit(a.as_real()), std::signbit(b.as_real()));
  }
  EXPECT_EQ(a.to_display(), b.to_display());
}

TEST(KeyEncodingGolden, worked_examples_encode_and_decode) {
  for (const Golden& g : golden_items()) {
    KeyBuffer out;
    EXPECT_TRUE(encode_key_value(g.value, out));
    EXPECT_EQ(to_hex(out), g.bytes) << g.value.to_display();

    const auto bytes = hex(g.bytes);
    auto decoded = decode_key_value(bytes);
    ASSERT_TRUE(decoded.has_value()) << g.bytes << ": " << decoded.error().message();
    // Key items follow one another without separators, so the decoder must report exactly where an
    // item ends for the next one to be found.
    EXPECT_EQ(decoded->consumed, bytes.size());
    expect_identical(decoded->value, g.value);
  }
}

TEST(KeyEncodingGolden, two_column_key_decodes_and_extra_item_is_missing) {
  const std::vector<Value> key = {Value::integer(1), Value::text("x")};
  EXPECT_EQ(to_hex(encode_key_values(key).value()), "04 81 01 02 78 00");
  const auto bytes = hex("04 81 01 02 78 00");
  auto two = decode_key(bytes, 2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ((*two)[0].as_integer(), 1);
  EXPECT_EQ((*two)[1].as_text(), "x");
  auto three = decode_key(bytes, 3);
  ASSERT_FALSE(three.has_value());
  // Asking for a third item leaves no bytes to read, which gives the same error as decoding an
  // empty key.
  EXPECT_EQ(three.error().message(), "invalid value: empty key data");
}

TEST(KeyEncodingGolden, decode_key_int_cases) {
  // The input starts at the width byte, without tag 04. 7F announces one inverted byte, and 00
  // inverts to FF, so the result is -255 from two bytes.
  auto v = decode_key_int(hex("7F 00"));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->value, -255);
  EXPECT_EQ(v->consumed, 2u);
  // Superfluous leading magnitude bytes are accepted.
  auto padded = decode_key_int(hex("82 00 05"));
  ASSERT_TRUE(padded.has_value());
  // The encoder writes 5 as 81 05, so two different byte strings decode to the same number, and
  // equal values do not imply equal bytes for keys made by hand.
  EXPECT_EQ(padded->value, 5);

  // 89 and 77 would both announce nine magnitude bytes. 88 80 00... is 2^63, one more than
  // INT64_MAX. In the last case the inverted magnitude is 2^63 + 1, one beyond INT64_MIN.
  const struct {
    const char* bytes;
    const char* error;
  } refused[] = {
      {"", "truncated integer"},
      {"89", "invalid integer width"},
      {"77", "invalid integer width"},
      {"82 01", "truncated positive integer"},
      {"7E FE", "truncated negative integer"},
      {"88 80 00 00 00 00 00 00 00", "positive integer out of range"},
      {"78 7F FF FF FF FF FF FF FE", "negative integer out of range"},
  };
  for (const auto& r : refused) {
    auto res = decode_key_int(hex(r.bytes));
    ASSERT_FALSE(res.has_value()) << r.bytes;
    EXPECT_EQ(res.error().message(), std::string("invalid value: ") + r.error) << r.bytes;
  }
}

TEST(KeyEncodingGolden, malformed_items_are_refused) {
  // In 02 61 00 FF the last two bytes are an escaped zero, so the text still lacks its terminator.
  // In 0E 02 61 00 the 00 closes the array, which leaves the inner text 02 61 unterminated. 0F 01
  // 00 FF 00 unescapes to a count of one with no component after it.
  const struct {
    const char* bytes;
    const char* error;
  } refused[] = {
      {"", "empty key data"},
      {"02 61", "unterminated null-escaped string"},
      {"02 61 00 FF", "unterminated null-escaped string"},
      {"02 FF 00", "invalid UTF-8 in key"},
      {"0A C0 80 00", "invalid UTF-8 in JSON key"},
      {"03", "truncated boolean"},
      {"05 00 00", "truncated real"},
      {"09 00", "truncated interval"},
      {"0F 00", "truncated vector key"},
      {"0F 01 00 FF 00", "truncated vector key"},
      {"0E 02 61 00", "unterminated null-escaped string"},
      {"10", "unknown key tag: 16"},
  };
  for (const auto& r : refused) {
    auto res = decode_key_value(hex(r.bytes));
    ASSERT_FALSE(res.has_value()) << r.bytes;
    EXPECT_EQ(res.error().message(), std::string("invalid value: ") + r.error) << r.bytes;
  }
}

TEST(KeyEncodingGolden, strings_order_with_prefix_first) {
  KeyBuffer a, a_nul, b;
  EXPECT_TRUE(encode_key_value(Value::text("a"), a));
  // The explicit length of 2 keeps the zero byte in the string; without it construction would stop
  // after "a".
  EXPECT_TRUE(encode_key_value(Value::text(std::string("a\0", 2)), a_nul));
  EXPECT_TRUE(encode_key_value(Value::text("b"), b));
  EXPECT_EQ(to_hex(a), "02 61 00");
  EXPECT_EQ(to_hex(a_nul), "02 61 00 FF 00");
  // The key of "a" is a prefix of the key of "a\0", and a prefix sorts first. Against "b" the
  // second byte already decides, 61 before 62.
  EXPECT_LT(a, a_nul);
  EXPECT_LT(a_nul, b);
}

TEST(KeyEncodingGolden, nested_arrays_beyond_the_limit_are_refused) {
  Value v = Value::integer(1);
  // Each pass adds one array around the integer, so v ends exactly at the permitted depth.
  for (int i = 0; i < kMaxArrayNesting; ++i) v = Value::array({v});
  KeyBuffer out;
  ASSERT_TRUE(encode_key_value(v, out));
  KeyBuffer deeper;  // one level more, written by hand
  // out[0] is the array tag, so this wraps the finished encoding in one more array without going
  // through the depth check in encode_key_value.
  encode_key_bytes(out[0], out, deeper);
  auto res = decode_key_value(deeper);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "invalid value: array nesting too deep");
  KeyBuffer refused;
  auto written = encode_key_value(Value::array({v}), refused);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "invalid value: array nesting too deep");
  // The refusal leaves no partial key behind in the output buffer.
  EXPECT_TRUE(refused.empty());
}

TEST(CollationKey, folds_only_ascii_and_trims_only_spaces) {
  std::string storage;
  // C3 84 is a non-ASCII capital letter and stays as it is. The literal is split because b and C
  // are hex digits and would otherwise be read as part of the escape.
  EXPECT_EQ(collation_key(Collation::NoCase, "\xC3\x84" "bC", storage), "\xC3\x84" "bc");
  // Trimming stops at the tab, so the space in front of it survives.
  EXPECT_EQ(collation_key(Collation::Rtrim, "a \t ", storage), "a \t");
  EXPECT_EQ(collation_key(Collation::Binary, "AbC ", storage), "AbC ");
  EXPECT_EQ(collation_key(std::nullopt, "AbC ", storage), "AbC ");
}

TEST(CanonicalInterval, one_month_equals_thirty_days) {
  const Interval month = canonical_interval({1, 0, 0});
  // The fields are months, days and microseconds. Thirty days of 86,400 seconds come to
  // 2,592,000,000,000 microseconds.
  EXPECT_EQ(month, (Interval{0, 0, 2'592'000'000'000}));
  EXPECT_EQ(canonical_interval({0, 30, 0}), month);
  KeyBuffer out;
  EXPECT_TRUE(encode_index_key_value(Value::interval(1, 0, 0), kNoCollation, out));
  EXPECT_EQ(to_hex(out), "09 80 00 00 00 80 00 00 00 80 00 02 5B 7F 3D 40 00");
  // A Binary collation keeps the fields as they are.
  KeyBuffer plain;
  EXPECT_TRUE(encode_index_key_value(Value::interval(1, 0, 0), Collation::Binary, plain));
  EXPECT_EQ(to_hex(plain), "09 80 00 00 01 80 00 00 00 80 00 00 00 00 00 00 00");
}

TEST(CanonicalInterval, lengths_beyond_64_bits_keep_equal_lengths_equal) {
  // INT32_MAX months at 30 days each are about 5.6e21 microseconds, far above the 64-bit limit of
  // about 9.2e18. One month less plus 30 days is the same length, so both must reach the same
  // canonical form.
  const Interval a{INT32_MAX, 0, 0};
  const Interval b{INT32_MAX - 1, 30, 0};
  EXPECT_EQ(canonical_interval(a), canonical_interval(b));
  const Interval neg = canonical_interval({INT32_MIN, 0, 0});
  EXPECT_EQ(canonical_interval({INT32_MIN + 1, -30, 0}), neg);
  EXPECT_LT(neg.micros, 0);
  // The canonical form must also compare equal to the interval it came from, so canonicalizing
  // does not clamp the length.
  EXPECT_EQ(Value::cmp(Value::interval(neg), Value::interval(INT32_MIN, 0, 0)), 0);
  const Interval pos = canonical_interval(a);
  EXPECT_EQ(Value::cmp(Value::interval(pos), Value::interval(a)), 0);
}

}  // namespace
}  // namespace orvanta::sql
