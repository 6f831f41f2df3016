// On random values of every type: the bytewise order of key encodings is the
// value order within the type, and keys and rows decode to the values encoded.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <random>

#include "sql/rows/key_encoding.h"
#include "sql/rows/row_encoding.h"
#include "sql/value/value_compare.h"

namespace orvanta::sql {
namespace {

// Generates random values of each type and checks that encoded keys sort bytewise as the values
// do, and that keys and rows survive decoding. Gen supplies the values, key_of encodes them, and
// order_for names the comparison a type's keys must agree with. Round trips are judged by encoding
// the decoded value again and comparing bytes, which also works for values that are not equal to
// themselves, such as NaN. Seeds are fixed, so a failing case comes up again on the next run.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  std::int64_t i64() {
    // Mix magnitudes so every marker width occurs.
    const int bits = static_cast<int>(rng_() % 64);
    // Shifting by 63 - bits leaves bits + 1 random bits: with bits = 0 the result is 0 or 1, with
    // bits = 63 the whole 64-bit pattern stays. A plain draw would hardly ever give a small
    // number.
    const std::int64_t v = static_cast<std::int64_t>(rng_() >> (63 - bits));
    // The extra 0 or 1 reaches the far end of the negative ranges: 127 can become -127 or -128.
    return (rng_() & 1) ? v : -v - static_cast<std::int64_t>(rng_() & 1);
  }
  std::int32_t i32() { return static_cast<std::int32_t>(i64()); }
  // Mixes raw bit patterns, fractions, both zeros and whole numbers, since an even draw of
  // patterns would practically never hit a zero or a whole number of ordinary size.
  double real() {
    switch (rng_() % 4) {
      case 0: return std::bit_cast<double>(rng_());  // any pattern, NaNs included
      case 1: return static_cast<double>(i64()) / 7.0;
      case 2: return (rng_() & 1) ? 0.0 : -0.0;
      default: return static_cast<double>(i32());
    }
  }
  Bytes bytes() {
    Bytes b(rng_() % 6);
    // Zero is forced about a quarter of the time, because chance alone would give it once in 256.
    // Keys of variable length have to keep their order even when the data contains zero bytes.
    for (auto& x : b) x = static_cast<std::uint8_t>(rng_() % 4 == 0 ? 0 : rng_() % 256);
    return b;
  }
  std::string text() {
    static const char* pieces[] = {"a", "b", "\0", "\xC3\xA9", "z", "\x7F", "A"};
    std::string s;
    for (std::size_t n = rng_() % 5; n > 0; --n) {
      const char* p = pieces[rng_() % std::size(pieces)];
      // For the NUL piece strlen returns 0, so a length of 1 is passed to append the character
      // itself.
      s.append(p, *p ? std::strlen(p) : 1);
    }
    return s;
  }

  // Builds a value of the given type; depth counts the arrays around it and limits how deeply they
  // nest.
  Value of(TypeTag t, int depth = 0) {
    switch (t) {
      case TypeTag::Null: return Value();
      case TypeTag::Integer: return Value::integer(i64());
      case TypeTag::Real: return Value::real(real());
      case TypeTag::Text: return Value::text(text());
      case TypeTag::Blob: return Value::blob(bytes());
      case TypeTag::Boolean: return Value::boolean(rng_() & 1);
      // The added 1 makes the end of the day itself a possible value.
      case TypeTag::Time: return Value::time(static_cast<std::int64_t>(rng_() % (kTimeEndOfDay + 1)));
      case TypeTag::Date: return Value::date(i32());
      case TypeTag::Timestamp: return Value::timestamp(i64());
      // The remainders keep months and days between -4 and 4, so intervals often tie in one field
      // and the next one decides.
      case TypeTag::Interval: return Value::interval(i32() % 5, i32() % 5, i64());
      case TypeTag::Json: return Value::json(text());
      case TypeTag::Jsonb: return Value::jsonb(bytes());
      case TypeTag::TsVector: return Value::tsvector(bytes());
      case TypeTag::TsQuery: return Value::tsquery(bytes());
      case TypeTag::Array: {
        std::vector<Value> e;
        // One element type is chosen for the whole array. Arrays at depth 0 and 1 may hold arrays,
        // those at depth 2 hold integers, so the recursion ends.
        const TypeTag et = depth < 2 && (rng_() % 3 == 0) ? TypeTag::Array : TypeTag::Integer;
        for (std::size_t n = rng_() % 4; n > 0; --n) {
          e.push_back(rng_() % 8 == 0 ? Value() : of(et, depth + 1));
        }
        return Value::array(std::move(e));
      }
      case TypeTag::Vector: {
        std::vector<float> f(rng_() % 4);
        // Gives -1, -0.5, 0, 0.5 or 1, which are exact as floats and few enough that equal vectors
        // turn up.
        for (auto& x : f) x = static_cast<float>(static_cast<std::int32_t>(rng_() % 5) - 2) / 2.0f;
        return Value::vector(std::move(f));
      }
    }
    return Value();
  }

  // Relies on the type tags being numbered without gaps from 0 up to kTypeTagCount - 1.
  Value any() { return of(static_cast<TypeTag>(rng_() % kTypeTagCount)); }

 private:
  std::mt19937_64 rng_;
};

KeyBuffer key_of(const Value& v) {
  KeyBuffer k;
  EXPECT_TRUE(encode_key_value(v, k));
  return k;
}

// The value order within one type that keys must follow.
std::function<int(const Value&, const Value&)> order_for(TypeTag t) {
  switch (t) {
    case TypeTag::Real:
      return [](const Value& a, const Value& b) {
        // Maps a double to an integer with a total order. For a negative number the bits other
        // than the sign are flipped, so larger magnitudes sort lower. -0.0 becomes -1 and 0.0
        // stays 0, which puts them side by side but apart, and NaNs get a definite place as well.
        auto key = [](double x) {
          const auto bits = std::bit_cast<std::int64_t>(x);
          return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
        };
        const auto x = key(a.as_real()), y = key(b.as_real());
        return x < y ? -1 : (x > y ? 1 : 0);
      };
    case TypeTag::Interval: return Value::cmp_mixed;  // field by field
    // An empty function tells the caller to check just that keys are equal exactly when the values
    // are.
    case TypeTag::Vector:
      return nullptr;  // equality only
    default: return Value::cmp;
  }
}

int byte_order(const KeyBuffer& a, const KeyBuffer& b) { return a < b ? -1 : (b < a ? 1 : 0); }

// The parameter is the number of a type tag, so each type runs as a test of its own.
class EncodingProperty : public ::testing::TestWithParam<int> {};

TEST_P(EncodingProperty, key_order_follows_value_order_and_keys_round_trip) {
  const auto t = static_cast<TypeTag>(GetParam());
  // The seed depends on the type alone, so the values do not change with the order in which the
  // tests run.
  Gen gen(1000 + static_cast<std::uint64_t>(GetParam()));
  const auto order = order_for(t);
  for (int i = 0; i < 400; ++i) {
    const Value a = gen.of(t), b = gen.of(t);
    const KeyBuffer ka = key_of(a), kb = key_of(b);
    if (order) {
      ASSERT_EQ(byte_order(ka, kb), order(a, b)) << a.to_display() << " vs " << b.to_display();
    } else {
      ASSERT_EQ(ka == kb, Value::cmp(a, b) == 0) << a.to_display() << " vs " << b.to_display();
    }
    auto decoded = decode_key_value(ka);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    // Decoding must use up the whole key; a shorter count would misplace the next value in a key
    // made of several.
    ASSERT_EQ(decoded->consumed, ka.size());
    ASSERT_EQ(decoded->value.tag(), t);
    ASSERT_EQ(key_of(decoded->value), ka) << a.to_display();
  }
}

// Range leaves out its upper bound, so the last tag tested is kTypeTagCount - 1. The lambda names
// each instance after its type, and GoogleTest needs those names to be unique.
INSTANTIATE_TEST_SUITE_P(EveryType, EncodingProperty, ::testing::Range(0, kTypeTagCount),
                         [](const auto& info) {
                           return std::string(type_tag_name(static_cast<TypeTag>(info.param)));
                         });

TEST(EncodingProperty, rows_and_multi_value_keys_round_trip) {
  Gen gen(99);
  Bytes row;
  for (int i = 0; i < 300; ++i) {
    // Lengths run from 0 to 11, so the empty row and the empty key are covered.
    std::vector<Value> values(static_cast<std::size_t>(i % 12));
    for (auto& v : values) v = gen.any();
    // The buffer still holds the previous row at this point. The size check after decoding shows
    // that encode_row starts it over instead of appending.
    EXPECT_TRUE(encode_row(values, row));
    auto decoded = decode_row(row);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    ASSERT_EQ(decoded->size(), values.size());
    for (std::size_t k = 0; k < values.size(); ++k) {
      ASSERT_EQ((*decoded)[k].tag(), values[k].tag());
      ASSERT_EQ(key_of((*decoded)[k]), key_of(values[k])) << values[k].to_display();
    }
    const KeyBuffer key = encode_key_values(values).value();
    // The number of values is passed to decode_key along with the bytes; the second encoding must
    // then reproduce the key in full.
    auto keys = decode_key(key, values.size());
    ASSERT_TRUE(keys.has_value());
    ASSERT_EQ(encode_key_values(*keys).value(), key);
  }
}

TEST(EncodingProperty, canonical_interval_index_keys_order_by_total_length) {
  Gen gen(17);
  int beyond_64_bits = 0;
  for (int i = 0; i < 400; ++i) {
    // Half of the values have month counts whose length leaves 64 bits; half a
    // month range keeps the canonical months inside 32 bits.
    auto any_interval = [&gen](int k) {
      return k % 2 ? gen.of(TypeTag::Interval) : Value::interval(gen.i32() / 2, gen.i32() % 1000, gen.i64());
    };
    const Value a = any_interval(i);
    // Dividing the index by 2 makes b change form half as often as a, so four rounds go through
    // the four pairings of ordinary and very long intervals.
    Value b = any_interval(i / 2);
    if (i % 4 == 0) {  // the same length spelled with other fields
      const Interval& f = a.as_interval();
      // A month counts as 30 days in the total length, so both spellings compare equal and must
      // give the same key. The index is even here, so a has halved months and fewer than 1000
      // days, and neither sum overflows.
      b = Value::interval(f.months - 1, f.days + 30, f.micros);
    }
    KeyBuffer ka, kb;
    // Index keys are built from the canonical form and follow total length, unlike the plain keys
    // above, which order intervals field by field.
    EXPECT_TRUE(encode_index_key_value(a, kNoCollation, ka));
    EXPECT_TRUE(encode_index_key_value(b, kNoCollation, kb));
    ASSERT_EQ(byte_order(ka, kb), Value::cmp(a, b)) << a.to_display() << " vs " << b.to_display();
    // Adds 1 when months remain in the canonical form, which marks a length that does not fit in
    // 64 bits.
    beyond_64_bits += canonical_interval(a.as_interval()).months != 0;
  }
  EXPECT_GT(beyond_64_bits, 0);  // both forms of the canonical interval were met
}

TEST(EncodingProperty, collation_keys_order_like_collated_comparison) {
  Gen gen(5);
  for (Collation c : {Collation::NoCase, Collation::Rtrim, Collation::Binary}) {
    for (int i = 0; i < 400; ++i) {
      std::string a = gen.text(), b = gen.text();
      // The text pieces contain no space, so trailing blanks are added to every third text to give
      // Rtrim something to ignore.
      if (i % 3 == 0) a += "  ";
      std::string sa, sb;
      // Each side has its own scratch string and the key is copied at once, so neither key can be
      // changed by the making of the other.
      const std::string ka(collation_key(c, a, sa)), kb(collation_key(c, b, sb));
      // std::string compares characters as unsigned bytes, so the two-byte character in the pieces
      // sorts after 'z', in line with bytewise key order.
      const int bytes = ka < kb ? -1 : (kb < ka ? 1 : 0);
      ASSERT_EQ(bytes, compare_text_collated(c, a, b)) << a << " vs " << b;
    }
  }
}

}  // namespace
}  // namespace orvanta::sql
