// Date, time, timestamp and interval arithmetic and comparisons.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sql/datetime/datetime_arith.h"
#include "sql/value/literal_parse.h"

namespace orvanta::sql {
namespace {

// These four go through the literal parsers, so cases read like SQL. Values near the numeric
// limits are built with Value::date, Value::timestamp or Value::interval from raw numbers instead.
Value date(const char* t) { return Value::date(parse_date(t).value()); }
Value ts(const char* t) { return Value::timestamp(parse_timestamp(t).value()); }
Value tm(const char* t) { return Value::time(parse_time(t).value()); }
Value iv(const char* t) { return Value::interval(parse_interval(t).value()); }

// A case has one of three outcomes: a display text, an error message when error is set, or no
// expected text when the operator does not handle the pair of types.
struct OpCase {
  const char* what;
  DatetimeOp op;
  Value left, right;
  // Display text of the result, or the full error message; none: the general
  // operator rules apply.
  std::optional<std::string> expected;
  bool error = false;
};

void run(const std::vector<OpCase>& cases) {
  for (const OpCase& c : cases) {
    // The result is nested: the outer optional is empty when the pair is left to the general
    // rules, and the inner result holds a value or an error. Both layers are checked in that
    // order.
    auto r = datetime_binary_op(c.op, c.left, c.right);
    if (!c.expected) {
      EXPECT_FALSE(r.has_value()) << c.what;
      continue;
    }
    // The ASSERT lines return from run(), so a failure here skips the cases after it; a mismatch
    // found by EXPECT lets them go on.
    ASSERT_TRUE(r.has_value()) << c.what;
    if (c.error) {
      ASSERT_FALSE(*r) << c.what << " gave " << (*r)->to_display();
      EXPECT_EQ(r->error().message(), *c.expected) << c.what;
    } else {
      ASSERT_TRUE(*r) << c.what << ": " << r->error().message();
      EXPECT_EQ((*r)->to_display(), *c.expected) << c.what;
    }
  }
}

using enum DatetimeOp;

TEST(DatetimeArith, dates_and_days) {
  // An infinite date absorbs any day count, but the difference of two dates needs both finite. Day
  // 0 plus INT32_MAX fits in 32 bits and is still refused, so a finite sum cannot turn into
  // infinity. INT64_MIN as the right operand of a subtraction has no 64-bit negation, so it must
  // be caught as out of range.
  run({
      {"leap day", Add, date("2024-02-28"), Value::integer(1), "2024-02-29"},
      {"day first", Add, Value::integer(1), date("2024-02-28"), "2024-02-29"},
      {"date difference", Sub, date("2024-03-01"), date("2024-02-01"), "29"},
      {"minus days", Sub, date("2024-03-01"), Value::integer(1), "2024-02-29"},
      {"infinity stays", Add, date("infinity"), Value::integer(1), "infinity"},
      {"-infinity stays", Sub, date("-infinity"), Value::integer(5), "-infinity"},
      {"infinite difference", Sub, date("infinity"), date("2024-01-01"),
       "invalid value: cannot subtract infinite dates", true},
      {"reaches infinity", Add, Value::date(0), Value::integer(INT32_MAX), "invalid value: date out of range", true},
      {"past the range", Sub, Value::date(0), Value::integer(INT64_MIN), "invalid value: date out of range", true},
      {"date plus date", Add, date("2024-01-01"), date("2024-01-01"), std::nullopt},
  });
}

TEST(DatetimeArith, months_clamp_to_the_end_of_the_month) {
  // Months are applied first and the day is clamped, then days, then the time: 2023-12-15 plus 14
  // months is 2025-02-15, and one day and one hour more give 2025-02-16 01:00. A date plus an
  // interval becomes a timestamp, so day 200'000'000 fails at the widening. INT64_MAX - 1 plus one
  // microsecond does not overflow, but is refused because it lands on infinity.
  run({
      {"into leap February", Add, date("2024-01-31"), iv("1 month"), "2024-02-29 00:00:00"},
      {"interval first", Add, iv("1 month"), date("2024-01-31"), "2024-02-29 00:00:00"},
      {"into common February", Add, ts("2023-01-31 10:00"), iv("1 month"), "2023-02-28 10:00:00"},
      {"back a month", Sub, ts("2024-03-31 10:00"), iv("1 month"), "2024-02-29 10:00:00"},
      {"across years", Add, ts("2023-12-15"), iv("14 mons 1 day 01:00"), "2025-02-16 01:00:00"},
      {"negative months across BC", Sub, ts("0001-03-01"), iv("3 mons"), "0001-12-01 00:00:00 BC"},
      {"infinite timestamp", Add, ts("infinity"), iv("1 month"), "infinity"},
      {"infinite date", Add, date("-infinity"), iv("1 day"), "-infinity"},
      {"overflow", Add, Value::timestamp(INT64_MAX - 10), iv("1 day"),
       "invalid value: timestamp out of range", true},
      {"lands on infinity", Add, Value::timestamp(INT64_MAX - 1), iv("1 us"),
       "invalid value: timestamp out of range", true},
      {"date beyond timestamps", Add, Value::date(200'000'000), iv("1 day"),
       "invalid value: date out of range for timestamp", true},
  });
}

TEST(DatetimeArith, timestamp_differences_and_type_errors) {
  // A difference is split into days and a rest, never months: 36 hours give 1 day 12:00:00, and
  // the reverse carries the minus sign in both parts. Unsuitable operand types are errors here,
  // not left to the general rules, and the message names them in the order written.
  run({
      {"forward", Sub, ts("2024-01-01"), ts("2023-12-30 12:00"), "1 day 12:00:00"},
      {"backward", Sub, ts("2023-12-30 12:00"), ts("2024-01-01"), "-1 day -12:00:00"},
      {"infinite", Sub, ts("infinity"), ts("2024-01-01"), "invalid value: cannot subtract infinite timestamps",
       true},
      {"overflow", Sub, Value::timestamp(INT64_MAX - 1), Value::timestamp(-10),
       "invalid value: interval out of range", true},
      {"timestamp plus integer", Add, ts("2024-01-01"), Value::integer(1),
       "type mismatch: expected INTERVAL (use CAST or explicit unit), got TIMESTAMP and INTEGER", true},
      {"integer plus timestamp", Add, Value::integer(1), ts("2024-01-01"),
       "type mismatch: expected INTERVAL (use CAST or explicit unit), got INTEGER and TIMESTAMP", true},
      {"date plus real", Add, date("2024-01-01"), Value::real(1.5),
       "type mismatch: expected INTEGER or INTERVAL for date/time arithmetic (use CAST for REAL), got DATE "
       "and REAL",
       true},
      {"real plus time", Add, Value::real(1.5), tm("10:00"),
       "type mismatch: expected INTEGER or INTERVAL for date/time arithmetic (use CAST for REAL), got REAL "
       "and TIME",
       true},
  });
}

TEST(DatetimeArith, times_wrap_around_midnight) {
  // Only the time part of an interval counts, reduced modulo 24 hours: 01:00 minus -49 hours is
  // 50:00, which wraps to 02:00. 24:00 is a valid TIME, but any addition brings it to 00:00. The
  // difference of two times is an interval, so it may be negative and does not wrap.
  run({
      {"forward past midnight", Add, tm("23:30"), iv("1 hour"), "00:30:00"},
      {"back past midnight", Sub, tm("00:30"), iv("1 hour"), "23:30:00"},
      {"24:00 plus nothing", Add, tm("24:00:00"), iv("0 s"), "00:00:00"},
      {"many days of micros", Sub, tm("01:00"), iv("-49:00:00"), "02:00:00"},
      {"day part refused", Add, tm("10:00"), iv("1 day"), "invalid value: cannot add month/day interval to TIME",
       true},
      {"time difference", Sub, tm("10:00"), tm("12:30"), "-02:30:00"},
  });
}

// Months, days and microseconds stay separate fields, each with its own overflow check: 24 hours
// do not become a day, neither in a sum nor when 23 hours are doubled. Subtracting an interval
// from a date negates its fields, and INT32_MIN days has no 32-bit negation.
TEST(DatetimeArith, intervals) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // In floating point zero times infinity is NaN, yet a zero interval must stay zero. Dividing by
  // infinity gives zero as well, while a nonzero field times infinity is out of range.
  const double inf = std::numeric_limits<double>::infinity();
  // A fractional factor spills downwards, with 30 days to the month and 24 hours to the day. For 1
  // month 1 day times 0.1, the month gives 3 days and the day 2.4 hours, so 3 days 02:24:00. A
  // divisor of -0.0 compares equal to zero and is refused like 0.
  run({
      {"not normalised", Add, iv("1 day"), iv("24 hours"), "1 day 24:00:00"},
      {"subtract", Sub, iv("1 mon"), iv("1 day"), "1 mon -1 day"},
      {"add overflow", Add, Value::interval(INT32_MAX, 0, 0), iv("1 mon"), "invalid value: interval out of range",
       true},
      {"negate overflow", Sub, date("2024-01-01"), Value::interval(0, INT32_MIN, 0),
       "invalid value: interval out of range", true},
      {"times three", Mul, iv("1 month"), Value::integer(3), "3 mons"},
      {"integer first", Mul, Value::integer(2), iv("1 day 01:00"), "2 days 02:00:00"},
      {"times overflow", Mul, Value::interval(2'000'000'000, 0, 0), Value::integer(2),
       "invalid value: interval out of range", true},
      {"half a month", Mul, iv("1 month"), Value::real(0.5), "15 days"},
      {"real first", Mul, Value::real(1.5), iv("1 day"), "1 day 12:00:00"},
      {"third of a day", Div, iv("1 day"), Value::integer(3), "08:00:00"},
      {"month by zero", Div, iv("1 month"), Value::integer(0), "division by zero", true},
      {"by negative zero", Div, iv("1 month"), Value::real(-0.0), "division by zero", true},
      {"NaN factor", Mul, iv("1 day"), Value::real(nan), "invalid value: interval out of range", true},
      {"by infinity", Div, iv("1 day"), Value::real(inf), "00:00:00"},
      {"zero times infinity", Mul, iv("0 s"), Value::real(inf), "00:00:00"},
      {"times infinity", Mul, iv("1 s"), Value::real(inf), "invalid value: interval out of range", true},
      {"spill over a day", Mul, iv("23:00:00"), Value::real(2.0), "46:00:00"},
      {"fraction into seconds", Mul, iv("1 day 1 mon"), Value::real(0.1), "3 days 02:24:00"},
  });
}

TEST(DatetimeArith, comparisons) {
  // Intervals compare by total length with those same factors, so values with different fields can
  // be equal. A date meets a timestamp as its midnight, and text is read as a date when it faces
  // one. Unreadable text, two dates, or a time with a date give no result and fall to the general
  // rules.
  run({
      {"month is 30 days", Eq, iv("1 month"), iv("30 days"), "TRUE"},
      {"day is 24 hours", Eq, iv("1 day"), iv("24 hours"), "TRUE"},
      {"ordering", Lt, iv("1 day"), iv("25 hours"), "TRUE"},
      {"date with timestamp", Eq, date("2024-01-01"), ts("2024-01-01 00:00"), "TRUE"},
      {"timestamp with date", Gt, ts("2024-01-01 00:00:01"), date("2024-01-01"), "TRUE"},
      {"date with text", Lt, date("2024-01-01"), Value::text("2024-01-02"), "TRUE"},
      {"text with date", Eq, Value::text("2024-01-01"), date("2024-01-01"), "TRUE"},
      {"unreadable text", Eq, date("2024-01-01"), Value::text("garbage"), std::nullopt},
      {"same kind", Eq, date("2024-01-01"), date("2024-01-01"), std::nullopt},
      {"time with date", Eq, tm("00:00"), date("2024-01-01"), std::nullopt},
  });
}

}  // namespace
}  // namespace orvanta::sql
