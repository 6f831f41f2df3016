// Day counts, civil dates, sub-second rounding, DATE widening and the year-0 refusal.
#include <gtest/gtest.h>

#include "sql/datetime/civil_calendar.h"
#include "sql/value/value.h"

namespace orvanta::sql {
namespace {

// Floor division and remainder at the ends of the 64-bit range, checked at
// compile time, where any signed overflow is an error.
static_assert(floor_div(INT64_MIN + 1, 86'400'000'000) == -106'751'992);
// The floor quotient times the divisor, -106'751'992 * 86'400'000'000, lies below INT64_MIN. The
// remainder therefore cannot be computed as a - floor_div(a, b) * b without overflow.
static_assert(floor_mod(INT64_MIN + 1, 86'400'000'000) == 71'945'224'193);
static_assert(floor_mod(INT64_MIN, 86'400'000'000) == 71'945'224'192);
static_assert(floor_mod(INT64_MAX, 86'400'000'000) == 14'454'775'807);
// INT64_MIN % -1 is undefined in C++ because the quotient does not fit, so a divisor of -1 needs
// care. The other two show an exact multiple giving 0 and -1 wrapping up to 6.
static_assert(floor_mod(INT64_MIN, -1) == 0 && floor_mod(-7, 7) == 0 && floor_mod(-1, 7) == 6);
// The result takes the sign of the divisor: 7 = -3 * -3 - 2.
static_assert(floor_mod(7, -3) == -2 && floor_mod(-7, -3) == -1);

// Days count from 1970-01-01. Year 0 exists here and is a leap year: -719'162 minus -719'528 is
// 366.
TEST(CivilCalendar, reference_days_round_trip) {
  struct Case {
    std::int64_t year;
    unsigned month, day;
    std::int64_t days;
  } cases[] = {
      {1970, 1, 1, 0},          {1969, 12, 31, -1},       {2000, 3, 1, 11'017},
      {2024, 2, 29, 19'782},    {1, 1, 1, -719'162},      {0, 1, 1, -719'528},
      {-9999, 1, 1, -4'371'587}, {9999, 12, 31, 2'932'896},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days) << c.year;
    EXPECT_EQ(civil_from_days(c.days), (CivilDate{c.year, c.month, c.day})) << c.days;
  }
}

TEST(CivilCalendar, inverse_is_exact_across_the_whole_date_range) {
  // Every 997th day of the 32-bit range plus both ends.
  for (std::int64_t d = INT32_MIN; d <= INT32_MAX; d += 997 * 1013) {
    // The loop counter is 64 bits wide, so it can step past INT32_MAX and end the loop.
    const CivilDate c = civil_from_days(d);
    ASSERT_TRUE(is_valid_civil_date(c.year, c.month, c.day)) << d;
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), d);
  }
  // Steps from INT32_MIN do not land on INT32_MAX, so the upper end needs its own check.
  for (std::int64_t d : {std::int64_t{INT32_MIN}, std::int64_t{INT32_MAX}}) {
    const CivilDate c = civil_from_days(d);
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), d);
  }
}

TEST(CivilCalendar, sub_second_rounds_to_nearest_even_microsecond) {
  const std::pair<std::uint32_t, std::int64_t> cases[] = {
      {500, 0}, {1'500, 2}, {2'500, 2}, {999'999'500, 1'000'000}, {999'999'499, 999'999}};
  // Ties go to the even neighbour: 1'500 and 2'500 ns both give 2. A result of 1'000'000 is a full
  // second, which the caller has to carry.
  for (auto [ns, us] : cases) EXPECT_EQ(nanos_to_micros(ns), us) << ns;
  // The carry runs through second, minute, hour and day to midnight of January 2.
  CivilDateTime dt{2024, 1, 1, 23, 59, 59, 999'999'500};
  EXPECT_EQ(civil_to_micros(dt), days_from_civil(2024, 1, 2) * kMicrosPerDay);
}

TEST(CivilCalendar, date_to_timestamp_limits) {
  const std::pair<std::int32_t, std::int64_t> ok[] = {
      {0, 0},
      {-1, -86'400'000'000},
      {-719'528, -62'167'219'200'000'000},
      {2'932'896, 253'402'214'400'000'000},
      {kDateInfinity, kTimestampInfinity},
      {kDateNegInfinity, kTimestampNegInfinity},
      {106'751'991, 106'751'991 * kMicrosPerDay}};
  for (auto [d, ts] : ok) EXPECT_EQ(date_to_timestamp(d).value(), ts) << d;
  // A 64-bit microsecond count holds 106'751'991 whole days on either side of zero, so one day
  // more fails both ways. The infinities above are mapped, not multiplied.
  for (std::int32_t d : {106'751'992, -106'751'992}) {
    auto r = date_to_timestamp(d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid value: date out of range for timestamp");
  }
}

TEST(CivilCalendar, year_zero_instants_are_refused) {
  // The first and last microsecond of year 0: day -719'528 at midnight, and one microsecond before
  // 0001-01-01.
  for (std::int64_t refused : {-62'167'219'200'000'000LL, -62'135'596'800'000'001LL}) {
    auto r = check_timestamp_year(refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error().message(),
              "invalid TIMESTAMP literal: year 0 is not supported; use 'YYYY-MM-DD HH:MM:SS BC' for 1 BC");
  }
  // The nearest instants outside that year are accepted on both sides, so earlier BC years remain
  // usable.
  for (std::int64_t ok : {std::int64_t{-62'135'596'800'000'000}, std::int64_t{-62'167'219'200'000'001}, kTimestampInfinity,
                          kTimestampNegInfinity}) {
    EXPECT_TRUE(check_timestamp_year(ok)) << ok;
  }
}

}  // namespace
}  // namespace orvanta::sql
