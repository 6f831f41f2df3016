// Display texts, CAST-to-TEXT texts and the date/time texts, as tables.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sql/value/data_type.h"
#include "sql/value/value_text.h"

namespace orvanta::sql {
namespace {

struct TextCase {
  Value value;
  const char* display;
  const char* cast;  // nullptr: same as display
};

// Walks one table of values through both text forms. Order does not matter here, because each case
// is built from its own Value and nothing is shared between them.
TEST(ValueText, display_and_cast_table) {
  const double inf = std::numeric_limits<double>::infinity();
  // Times and timestamps count microseconds, dates count days from 1970-01-01. So time
  // 45'000'500'000 is 45000.5 seconds, 12:30:00.500000, and timestamp -1 falls one microsecond
  // before the epoch. An interval keeps months, days and microseconds apart: (14, 3,
  // 3'723'000'000) gives 1 year 2 mons, 3 days and 3723 seconds, 01:02:03. Hours are not carried
  // into days, so 25 hours stay 25:00:00.
  const TextCase cases[] = {
      {Value(), "NULL", ""},
      {Value::integer(INT64_MIN), "-9223372036854775808", nullptr},
      {Value::real(3.0), "3.0", nullptr},
      {Value::real(0.1), "0.1", nullptr},
      {Value::real(-0.0), "-0.0", nullptr},
      {Value::real(1e-7), "0.0000001", nullptr},
      {Value::real(-2.5), "-2.5", nullptr},
      {Value::real(1e20), "100000000000000000000.0", nullptr},
      {Value::real(123.456), "123.456", nullptr},
      {Value::real(std::nan("")), "NaN", nullptr},
      {Value::real(inf), "inf", nullptr},
      {Value::real(-inf), "-inf", nullptr},
      {Value::text("a'b"), "a'b", nullptr},
      {Value::json("{\"a\": 1}"), "{\"a\": 1}", nullptr},
      {Value::blob({0x00, 0xFF}), "X'00ff'", "00ff"},
      {Value::blob({}), "X''", ""},
      {Value::boolean(true), "TRUE", "TRUE"},
      {Value::boolean(false), "FALSE", nullptr},
      {Value::time(0), "00:00:00", nullptr},
      {Value::time(kTimeEndOfDay), "24:00:00", nullptr},
      {Value::time(1), "00:00:00.000001", nullptr},
      {Value::time(45'000'500'000), "12:30:00.500000", nullptr},
      {Value::date(0), "1970-01-01", nullptr},
      {Value::date(-719'528), "0001-01-01 BC", nullptr},
      {Value::date(19'791), "2024-03-09", nullptr},
      {Value::date(kDateInfinity), "infinity", nullptr},
      {Value::date(kDateNegInfinity), "-infinity", nullptr},
      {Value::timestamp(-1), "1969-12-31 23:59:59.999999", nullptr},
      {Value::timestamp(0), "1970-01-01 00:00:00", nullptr},
      {Value::timestamp(-62'135'596'800'000'001), "0001-12-31 23:59:59.999999 BC", nullptr},
      {Value::timestamp(kTimestampInfinity), "infinity", nullptr},
      {Value::timestamp(kTimestampNegInfinity), "-infinity", nullptr},
      {Value::interval(12, 0, 0), "1 year", nullptr},
      {Value::interval(1, 1, 0), "1 mon 1 day", nullptr},
      {Value::interval(0, 0, 0), "00:00:00", nullptr},
      {Value::interval(0, 0, 25 * 3'600'000'000LL), "25:00:00", nullptr},
      {Value::interval(14, 3, 3'723'000'000), "1 year 2 mons 3 days 01:02:03", nullptr},
      {Value::interval(-13, 0, 0), "-1 year -1 mon", nullptr},
      {Value::interval(0, -1, 0), "-1 day", nullptr},
      {Value::interval(0, 0, -90 * 60'000'000LL), "-01:30:00", nullptr},
      {Value::interval(0, 0, 36 * 3'600'000'000LL), "36:00:00", nullptr},
      {Value::interval(24, 2, 1'500'000), "2 years 2 days 00:00:01.500000", nullptr},
      {Value::interval(1, 0, 0), "1 mon", nullptr},
      {Value::array({Value::text("x"), Value()}), "{\"x\",NULL}", nullptr},
      {Value::array({}), "{}", nullptr},
      {Value::array({Value::text("a"), Value::text("b\"c"), Value::text("d\\e")}),
       "{\"a\",\"b\\\"c\",\"d\\\\e\"}", nullptr},
      {Value::array({Value::integer(1), Value::array({Value::json("[1]"), Value::real(2.0)})}),
       "{1,{[1],2.0}}", nullptr},
      {Value::vector({1.0f, 0.5f}), "[1,0.5]", nullptr},
      {Value::vector({-0.0f, 0.1f}), "[-0,0.1]", nullptr},
      {Value::vector({}), "[]", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.to_display(), c.display);
    auto cast = cast_value_to_text(c.value);
    // The cast is dereferenced next, so a failure has to end the test here; the display text tells
    // which case it was.
    ASSERT_TRUE(cast.has_value()) << c.display;
    // An empty cast text is a real expectation, for NULL and for the empty blob, which is why
    // nullptr and not "" stands for the display text.
    EXPECT_EQ(*cast, c.cast ? c.cast : c.display);
  }
}

// The two paths treat bad bytes differently: the display text always comes back, with a marker in
// place of the content, while the cast reports an error the caller has to handle.
TEST(ValueText, undecodable_payloads_show_markers_but_fail_casts) {
  const Value empty_tsvector = Value::tsvector(Bytes{});
  EXPECT_EQ(empty_tsvector.to_display(), "<invalid tsvector>");
  auto cast = cast_value_to_text(empty_tsvector);
  ASSERT_FALSE(cast.has_value());
  EXPECT_EQ(cast.error().message(), "invalid value: empty tsvector");

  // Three bytes get past the check for an empty payload and fail on the header instead, so the
  // message differs from the one above.
  auto truncated = cast_value_to_text(Value::tsvector(Bytes{1, 0, 0}));
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().message(), "invalid value: truncated tsvector header");
  EXPECT_EQ(Value::tsquery(Bytes{}).to_display(), "<invalid tsquery>");
  EXPECT_FALSE(cast_value_to_text(Value::tsquery(Bytes{})).has_value());

  // No JSONB document is empty: the payload does not decode.
  const Value empty_jsonb = Value::jsonb(Bytes{});
  EXPECT_EQ(empty_jsonb.to_display(), "<invalid jsonb>");
  EXPECT_FALSE(cast_value_to_text(empty_jsonb).has_value());
  // The general cast to TEXT has to refuse the payload as well, not just the direct helper.
  EXPECT_FALSE(Value::cast(empty_jsonb, TypeTag::Text).has_value());
}

TEST(ValueText, cancelled_flag_stops_array_and_tsvector_text) {
  // The flag is set before the first call, so whichever poll comes first ends the conversion.
  CancelFlag flag{true};
  const Value array = Value::array({Value::integer(1)});
  auto a = value_to_text(array, &flag);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message(), "storage error: the operation was cancelled");
  // This payload is also undecodable, yet the cancellation is what gets reported: the flag is
  // polled before the bytes are decoded.
  auto t = value_to_text(Value::tsvector(Bytes{}), &flag);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "storage error: the operation was cancelled");
  // An empty array polls nothing.
  EXPECT_EQ(*value_to_text(Value::array({}), &flag), "{}");
}

TEST(ValueText, data_type_display_names) {
  EXPECT_EQ(DataType::vector(3).to_string(), "VECTOR(3)");
  EXPECT_EQ(DataType(TypeTag::Array).to_string(), "ARRAY");
  EXPECT_EQ(DataType(TypeTag::TsQuery).to_string(), "TSQUERY");
  // The dimension comes from the number of components, and it takes part in type equality:
  // VECTOR(2) and VECTOR(3) are different types.
  EXPECT_EQ(Value::vector({1, 2}).data_type(), DataType::vector(2));
  EXPECT_FALSE(DataType::vector(2) == DataType::vector(3));
  // The second argument is the character to escape and the third is what replaces it, so a"b
  // becomes a\"b without surrounding quotes.
  EXPECT_EQ(quote_text("a\"b", '"', "\\\""), "a\\\"b");
  EXPECT_EQ(i64_to_text(-42), "-42");
}

TEST(ValueText, shared_payloads_survive_copies) {
  Value original = Value::array({Value::text("kept")});
  {
    Value copy = original;
    // Equal pointers show that copying a Value shares the array payload instead of cloning it.
    EXPECT_EQ(copy.array_ptr(), original.array_ptr());
  }
  // The copy is destroyed by now; the payload must live on for as long as the original holds it.
  EXPECT_EQ(original.as_array()[0].as_text(), "kept");
  EXPECT_FALSE(Value::text("").is_null());
  // 24:00:00 and 00:00:00 are distinct values and must not compare equal, although both name
  // midnight.
  EXPECT_NE(Value::cmp(Value::time(kTimeEndOfDay), Value::time(0)), 0);
}

}  // namespace
}  // namespace orvanta::sql
