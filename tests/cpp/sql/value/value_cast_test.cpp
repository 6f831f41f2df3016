// Value::cast, the lossless column coercion, CAST helpers and vector literals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sql/value/value_cast.h"

namespace orvanta::sql {
namespace {

// The last day whose midnight fits a 64-bit microsecond count (294247-01-10).
constexpr std::int64_t kLastTimestampDay = 106'751'991;

// Shared by the cast table and the lossless table. An empty expected means that the conversion is
// refused, while an expected Value() means that it succeeds with NULL; the two must not be mixed
// up when adding rows. The target is a DataType and not a bare tag because a vector type also
// carries its dimension.
struct CastCase {
  Value from;
  DataType to;
  std::optional<Value> expected;  // none: no conversion
  const char* what;
};

// Compares a result by presence, tag and display text. The tag is needed beside the text because
// values of two types can print alike, such as JSON and TEXT holding the same characters.
void expect_result(const std::optional<Value>& got, const std::optional<Value>& expected,
                   const char* what) {
  // A failed ASSERT returns from this helper only, so the loop in the calling test goes on with
  // its next row.
  ASSERT_EQ(got.has_value(), expected.has_value()) << what;
  // Presence already matched, so here both sides are empty and there is nothing left to compare.
  if (!got) return;
  EXPECT_EQ(got->tag(), expected->tag()) << what;
  EXPECT_EQ(got->to_display(), expected->to_display()) << what;
}

TEST(ValueCast, cast_table) {
  // Negated in one row as well, because a NaN with the sign bit set must be refused like a
  // positive one, whereas the infinity in the table saturates.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Rounding depends on the target. Timestamp -1, one microsecond before the epoch, floors to day
  // -1 as a DATE but truncates to 0 seconds as an INTEGER. Range limits are hit from just outside:
  // 9,223,372,036,855 seconds times 1,000,000 is 9,223,372,036,855,000,000, above INT64_MAX, which
  // ends in 036,854,775,807. Infinite dates and timestamps map to each other but have no integer
  // value.
  const CastCase cases[] = {
      {Value::integer(kTimeEndOfDay), TypeTag::Time, Value::time(kTimeEndOfDay), "24:00:00"},
      {Value::integer(-1), TypeTag::Time, std::nullopt, "negative time"},
      {Value::integer(INT32_MAX), TypeTag::Date, std::nullopt, "infinite date"},
      {Value::integer(0), TypeTag::Date, Value::date(0), "epoch date"},
      {Value::integer(1), TypeTag::Timestamp, Value::timestamp(1'000'000), "1 second"},
      {Value::integer(9'223'372'036'855), TypeTag::Timestamp, std::nullopt, "overflow"},
      {Value::integer(3), TypeTag::Interval, Value::interval(0, 3, 0), "days"},
      {Value::integer(1LL << 40), TypeTag::Interval, std::nullopt, "days overflow"},
      {Value::integer(2), TypeTag::Boolean, Value::boolean(true), "nonzero is true"},
      {Value::integer(3), TypeTag::Real, Value::real(3.0), "int to real"},
      {Value::timestamp(-1), TypeTag::Date, Value::date(-1), "floor to previous day"},
      {Value::timestamp(-1), TypeTag::Integer, Value::integer(0), "truncating seconds"},
      {Value::timestamp(kTimestampInfinity), TypeTag::Date, Value::date(kDateInfinity), "inf"},
      {Value::timestamp(kTimestampInfinity), TypeTag::Integer, std::nullopt, "inf to int"},
      {Value::date(1), TypeTag::Timestamp, Value::timestamp(kMicrosPerDay), "date to ts"},
      {Value::date(kDateNegInfinity), TypeTag::Integer, std::nullopt, "-inf date to int"},
      {Value::real(nan), TypeTag::Integer, std::nullopt, "NaN has no integer value"},
      {Value::real(-nan), TypeTag::Integer, std::nullopt, "negative NaN"},
      {Value::real(HUGE_VAL), TypeTag::Integer, Value::integer(INT64_MAX), "infinity saturates"},
      {Value::real(-1e300), TypeTag::Integer, Value::integer(INT64_MIN), "saturate low"},
      {Value::real(1e300), TypeTag::Integer, Value::integer(INT64_MAX), "saturate high"},
      {Value::real(-2.7), TypeTag::Integer, Value::integer(-2), "truncate"},
      {Value::boolean(true), TypeTag::Integer, Value::integer(1), "bool"},
      {Value::time(5), TypeTag::Integer, Value::integer(5), "time micros"},
      {Value::interval(1, 2, 0), TypeTag::Text, Value::text("1 mon 2 days"), "interval text"},
      {Value::time(45'000'500'000), TypeTag::Text, Value::text("12:30:00.500000"), "time text"},
      {Value::date(19'791), TypeTag::Text, Value::text("2024-03-09"), "date text"},
      {Value::date(-719'528), TypeTag::Text, Value::text("0001-01-01 BC"), "BC date text"},
      {Value::timestamp(0), TypeTag::Text, Value::text("1970-01-01 00:00:00"), "timestamp text"},
      {Value::date(19'791), TypeTag::Integer, Value::integer(19'791), "date days"},
      {Value::date(kDateInfinity), TypeTag::Timestamp, Value::timestamp(kTimestampInfinity),
       "infinite date to timestamp"},
      {Value::date(kLastTimestampDay), TypeTag::Timestamp, Value::timestamp(kLastTimestampDay * kMicrosPerDay),
       "last day with a timestamp"},
      {Value::date(-kLastTimestampDay), TypeTag::Timestamp,
       Value::timestamp(-kLastTimestampDay * kMicrosPerDay), "first day with a timestamp"},
      {Value::date(kLastTimestampDay + 1), TypeTag::Timestamp, std::nullopt, "294247-01-11 has no timestamp"},
      {Value::date(-kLastTimestampDay - 1), TypeTag::Timestamp, std::nullopt, "before the timestamp range"},
      {Value::date(kDateInfinity - 1), TypeTag::Timestamp, std::nullopt, "largest finite date"},
      {Value::date(kDateNegInfinity + 1), TypeTag::Timestamp, std::nullopt, "smallest finite date"},
      {Value::timestamp(-1'500'000), TypeTag::Integer, Value::integer(-1), "toward zero"},
      {Value::interval(0, 1, 0), TypeTag::Integer, std::nullopt, "no interval to integer"},
      {Value::integer(1), TypeTag::Text, std::nullopt, "integer text is the CAST's own"},
      {Value::boolean(true), TypeTag::Text, std::nullopt, "boolean text is the CAST's own"},
      {Value::real(1.0), TypeTag::Boolean, std::nullopt, "no real to boolean"},
      {Value::text("not a date"), TypeTag::Date, std::nullopt, "unparsable date"},
      {Value::text("{"), TypeTag::Json, std::nullopt, "unparsable json"},
      {Value::json("{"), TypeTag::Jsonb, std::nullopt, "unparsable jsonb"},
      {Value::tsvector(Bytes{1}), TypeTag::Text, std::nullopt, "no tsvector casts"},
      {Value::tsquery(Bytes{1}), TypeTag::Text, std::nullopt, "no tsquery casts"},
      {Value::array({Value::integer(1)}), TypeTag::Text, std::nullopt, "no array casts"},
      {Value::json("[1]"), TypeTag::Text, Value::text("[1]"), "json text"},
      {Value::text("12"), TypeTag::Integer, std::nullopt, "no text to integer"},
      {Value::blob({1}), TypeTag::Text, std::nullopt, "no blob casts"},
      {Value::vector({1}), TypeTag::Text, std::nullopt, "no vector casts"},
      {Value::vector({1}), DataType::vector(1), Value::vector({1}), "same vector"},
      {Value::vector({1}), DataType::vector(2), std::nullopt, "other dimension"},
      {Value(), TypeTag::Integer, Value(), "NULL stays NULL"},
      {Value::integer(1), TypeTag::Null, Value(), "to NULL"},
  };
  // These rows hold for Value::cast alone. The lossless coercion below answers some of the same
  // inputs differently, so a row cannot be moved between the tables without checking its expected
  // result.
  for (const auto& c : cases) expect_result(Value::cast(c.from, c.to), c.expected, c.what);
}

// Coercion refuses most inputs that would change in value. Integer 2 becomes true under
// Value::cast but has no boolean here, and real 2.5 is refused instead of truncated. Infinity is
// refused too, yet the finite 1e300 still saturates to INT64_MAX.
TEST(ValueCast, lossless_coercion_table) {
  // 2^53+1 has no exact binary64 form and would come back as 2^53, so it is refused while 2^53
  // passes. Text becomes an integer only when the integer prints back as the same text: "012",
  // "+12" and "-0" fail because 12 and 0 print without those characters. A timestamp becomes a
  // date only at midnight; one second later, at 86,401,000,000 microseconds, it is refused.
  const CastCase cases[] = {
      {Value::integer(9'007'199'254'740'993), TypeTag::Real, std::nullopt, "2^53+1"},
      {Value::integer(9'007'199'254'740'992), TypeTag::Real, Value::real(9007199254740992.0), "2^53"},
      {Value::integer(INT64_MIN), TypeTag::Real, Value::real(-9223372036854775808.0), "-2^63"},
      {Value::real(2.5), TypeTag::Integer, std::nullopt, "fraction"},
      {Value::real(2.0), TypeTag::Integer, Value::integer(2), "whole"},
      {Value::real(1e300), TypeTag::Integer, Value::integer(INT64_MAX), "saturates"},
      {Value::real(std::numeric_limits<double>::infinity()), TypeTag::Integer, std::nullopt, "inf"},
      {Value::integer(2), TypeTag::Boolean, std::nullopt, "2 is not boolean"},
      {Value::integer(1), TypeTag::Boolean, Value::boolean(true), "1"},
      {Value::text("12"), TypeTag::Integer, Value::integer(12), "canonical"},
      {Value::text("-7"), TypeTag::Integer, Value::integer(-7), "negative"},
      {Value::text("+12"), TypeTag::Integer, std::nullopt, "plus"},
      {Value::text("012"), TypeTag::Integer, std::nullopt, "leading zero"},
      {Value::text(" 12"), TypeTag::Integer, std::nullopt, "space"},
      {Value::text("2.5e1"), TypeTag::Real, Value::real(25.0), "real text"},
      {Value::text("inf"), TypeTag::Real, std::nullopt, "not finite"},
      {Value::text("x"), TypeTag::Real, std::nullopt, "not a number"},
      {Value::timestamp(kMicrosPerDay), TypeTag::Date, Value::date(1), "midnight"},
      {Value::timestamp(kMicrosPerDay + 1'000'000), TypeTag::Date, std::nullopt, "not midnight"},
      {Value::timestamp(kTimestampNegInfinity), TypeTag::Date, Value::date(kDateNegInfinity), "-inf"},
      {Value::boolean(false), TypeTag::Integer, Value::integer(0), "bool"},
      {Value::integer(5), TypeTag::Time, std::nullopt, "no int to time"},
      {Value::date(1), TypeTag::Timestamp, Value::timestamp(kMicrosPerDay), "date to ts"},
      {Value::date(kLastTimestampDay), TypeTag::Timestamp, Value::timestamp(kLastTimestampDay * kMicrosPerDay),
       "last day with a timestamp"},
      {Value::date(kLastTimestampDay + 1), TypeTag::Timestamp, std::nullopt, "past the timestamp range"},
      {Value::date(-kLastTimestampDay - 1), TypeTag::Timestamp, std::nullopt, "before the timestamp range"},
      {Value::json("[1]"), TypeTag::Text, Value::text("[1]"), "json text"},
      {Value::text("-0"), TypeTag::Integer, std::nullopt, "-0 prints as 0"},
      {Value::real(1.0), TypeTag::Text, std::nullopt, "no real to text"},
  };
  // Same helper and row type as the cast table, but through coerce_value_to_type, which takes no
  // strict flag; the column form with that flag is tested next.
  for (const auto& c : cases) expect_result(coerce_value_to_type(c.from, c.to), c.expected, c.what);
}

TEST(ValueCast, column_coercion_reports_type_mismatch) {
  // Text that is not a number is refused in both modes, with the same message: the lenient mode
  // widens what is accepted but does not turn bad input into a default.
  for (bool strict : {true, false}) {
    auto r = coerce_to_column_type(Value::text("abc"), TypeTag::Integer, strict);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "type mismatch: expected INTEGER, got TEXT");
  }
  // The dimension is part of the type, so VECTOR(2) does not fit a VECTOR(3) column even in the
  // lenient mode, and the message has to show both dimensions to be of use.
  auto v = coerce_to_column_type(Value::vector({1, 2}), DataType::vector(3), false);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "type mismatch: expected VECTOR(3), got VECTOR(2)");
  // The strict flag decides this case: with false, 2.9 is cut to 2 and stored; with true, the lost
  // fraction makes it a mismatch.
  auto ok = coerce_to_column_type(Value::real(2.9), TypeTag::Integer, false);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->as_integer(), 2);
  EXPECT_FALSE(coerce_to_column_type(Value::real(2.9), TypeTag::Integer, true).has_value());
}

// An INTEGER cast to DATE may name a day past the TIMESTAMP range; taking it on
// to TIMESTAMP, by CAST or by storing into a column, has no value rather than
// a wrapped-around instant.
TEST(ValueCast, date_past_the_timestamp_range_has_no_timestamp) {
  // Day 106,751,992 still fits the day count of a DATE, so this first cast succeeds. Its midnight
  // would be 9,223,372,108,800,000,000 microseconds, past INT64_MAX, while the day before gives
  // 9,223,372,022,400,000,000 and fits.
  std::optional<Value> date = Value::cast(Value::integer(kLastTimestampDay + 1), TypeTag::Date);
  ASSERT_TRUE(date.has_value());
  EXPECT_FALSE(Value::cast(*date, TypeTag::Timestamp).has_value());
  // The lenient mode, which accepts a cut fraction, must refuse here as well: there is no nearby
  // timestamp that it may store instead.
  for (bool strict : {true, false}) {
    auto r = coerce_to_column_type(*date, TypeTag::Timestamp, strict);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "type mismatch: expected TIMESTAMP, got DATE");
  }
}

TEST(ValueCast, text_to_integer_through_binary64) {
  // The text is read as a binary64 number first and then truncated, so "1.9" gives 1, and "1e400"
  // overflows to infinity and saturates to INT64_MAX. This is looser than column coercion, which
  // refuses "+12" and outer spaces. One input has an em space before the 7 and a no-break space
  // after it; its literal is split in two because the 7 would otherwise be read as part of the hex
  // escape.
  const struct {
    const char* text;
    std::optional<std::int64_t> result;
  } cases[] = {
      {"1.9", 1},     {"1e3", 1000}, {"inf", INT64_MAX}, {"-Infinity", INT64_MIN},
      {"nan", std::nullopt}, {"-NaN", std::nullopt}, {" \t-2.5\n", -2},   {"\xE2\x80\x83" "7\xC2\xA0", 7},
      {"abc", std::nullopt},         {"", std::nullopt},  {"1x", std::nullopt},
      {"+5", 5},      {"+-5", std::nullopt},              {"1e400", INT64_MAX},
  };
  for (const auto& c : cases) {
    auto v = cast_text_to_integer(c.text);
    // This ASSERT stands in the test body, so the first mismatch ends the whole test. After it, a
    // present v means that c.result is present too and can be dereferenced below.
    ASSERT_EQ(v.has_value(), c.result.has_value()) << c.text;
    if (v) {
      EXPECT_EQ(v->as_integer(), *c.result) << c.text;
    }
  }
}

TEST(ValueCast, cast_error_messages_name_the_source_type) {
  // Paired with names by index: a target added here needs its name at the same position there,
  // since the loop takes its bound from this array alone.
  const TypeTag targets[] = {TypeTag::Time,  TypeTag::Date,     TypeTag::Timestamp,
                             TypeTag::Interval, TypeTag::Json,  TypeTag::Jsonb,
                             TypeTag::TsVector, TypeTag::TsQuery, TypeTag::Array};
  const char* names[] = {"TIME", "DATE", "TIMESTAMP", "INTERVAL", "JSON",
                         "JSONB", "TSVECTOR", "TSQUERY", "ARRAY"};
  for (std::size_t i = 0; i < std::size(targets); ++i) {
    // The error is an InvalidValue, hence the prefix, and it names the source type and the target
    // but not the value that failed.
    EXPECT_EQ(cast_error(TypeTag::Text, targets[i]).message(),
              std::string("invalid value: cannot cast TEXT to ") + names[i]);
  }
  // A plain tag is enough for most types, but a vector source has to be passed as a DataType for
  // its dimension to reach the message.
  EXPECT_EQ(cast_error(DataType::vector(2), TypeTag::Date).message(),
            "invalid value: cannot cast VECTOR(2) to DATE");
}

TEST(ValueCast, vector_literals) {
  // Spaces on either side of an element are dropped. The second argument is the dimension that the
  // element count must match.
  auto v = parse_vector_literal("[1, 2.5 ,3]", 3);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->as_vector(), (std::vector<float>{1, 2.5f, 3}));
  // The brackets are optional; a bare list gives the same kind of result.
  EXPECT_TRUE(parse_vector_literal("1,2,3", 3).has_value());
  // An empty element is skipped, not read as zero or refused, and the count is taken after that:
  // "[1,,2]" has two elements and fits dimension 2.
  EXPECT_EQ(parse_vector_literal("[1,,2]", 2)->as_vector().size(), 2u);
  // Space outside the brackets is ignored too, and dimension 0 accepts a literal without elements.
  EXPECT_TRUE(parse_vector_literal(" [] ", 0)->as_vector().empty());

  // The count is right here, so the error must come from the element, which is quoted in the
  // message.
  auto bad = parse_vector_literal("[1,x]", 2);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid value: invalid vector element: 'x'");
  // Here the elements are readable and the count alone is wrong; the message gives the found count
  // first and the expected one second.
  auto count = parse_vector_literal("[1,2]", 3);
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().message(), "invalid value: vector literal has 2 elements, expected 3");
}

}  // namespace
}  // namespace orvanta::sql
