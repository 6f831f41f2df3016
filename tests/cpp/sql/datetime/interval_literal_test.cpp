// INTERVAL literal texts in unit-word and ISO 8601 form, and their refusals.
#include <gtest/gtest.h>

#include <variant>

#include "sql/value/literal_parse.h"

namespace orvanta::sql {
namespace {

struct IntervalCase {
  const char* text;
  std::variant<Interval, const char*> expected;
};

void check(std::initializer_list<IntervalCase> cases) {
  for (const auto& c : cases) {
    auto r = parse_interval(c.text);
    if (const Interval* iv = std::get_if<Interval>(&c.expected)) {
      ASSERT_TRUE(r) << "'" << c.text << "': " << r.error().message();
      EXPECT_EQ(r->months, iv->months) << "'" << c.text << "'";
      EXPECT_EQ(r->days, iv->days) << "'" << c.text << "'";
      EXPECT_EQ(r->micros, iv->micros) << "'" << c.text << "'";
    } else {
      ASSERT_FALSE(r) << "'" << c.text << "'";
      EXPECT_EQ(r.error().message(),
                std::string("invalid INTERVAL literal: ") + std::get<const char*>(c.expected))
          << "'" << c.text << "'";
    }
  }
}

TEST(IntervalLiteral, unit_words) {
  check({
      {"1 day", Interval{0, 1, 0}},
      {"1 DAY", Interval{0, 1, 0}},
      {"2 days, 3 hours", Interval{0, 2, 10'800'000'000}},
      {"1 year 2 mons 3 days 04:05:06.5", Interval{14, 3, 14'706'500'000}},
      {"1.5 years", Interval{18, 0, 0}},
      {"1.5 months", Interval{1, 15, 0}},
      {"1.5 weeks", Interval{0, 10, 43'200'000'000}},
      {"@ 1 day ago", Interval{0, -1, 0}},
      {"-1 day ago", Interval{0, 1, 0}},
      {"@ 3 hours ago", Interval{0, 0, -10'800'000'000}},
      {"1 day -02:00", Interval{0, 1, -7'200'000'000}},
      {"-1 day +02:00", Interval{0, -1, 7'200'000'000}},
      {"5 m", Interval{0, 0, 300'000'000}},
      {"5 mon", Interval{5, 0, 0}},
      {"1:30:60", Interval{0, 0, 5'460'000'000}},
      {"-.5 s", Interval{0, 0, -500'000}},
      {"3 ms 4 us", Interval{0, 0, 3'004}},
      {"0.0000005 s", Interval{0, 0, 0}},  // an exact half rounds toward zero
      {"2147483647 days", Interval{0, 2'147'483'647, 0}},
      {"1\tday\n 2\xc2\xa0hours", Interval{0, 1, 7'200'000'000}},  // any Unicode white space splits
  });
}

TEST(IntervalLiteral, unit_word_refusals) {
  check({
      {"", "empty interval"},
      {"   ", "empty interval"},
      {"1:60", "field value out of range: 1:60"},
      {"1:2:3:4", "invalid time field: 1:2:3:4"},
      {"1::3", "invalid time field: 1::3"},
      {"1", "missing unit after '1'"},
      {"1 fortnight", "unknown unit: fortnight"},
      {"1 fortnight,,", "unknown unit: fortnight"},
      {"1e3 days", "invalid number: 1e3"},
      {"--1 day", "invalid number: --1"},
      {"1.2.3 days", "invalid number: 1.2.3"},
      {"2147483648 days", "field value out of range: 2147483648 days"},
      {"99999999999999999999 s", "field value out of range: 99999999999999999999"},
      {"-2147483648 days ago", "field value out of range: -2147483648 days"},
      {"178956971 years", "field value out of range: 178956971 years"},
  });
}

TEST(IntervalLiteral, iso_durations) {
  check({
      {"P1Y2M3DT4H5M6.5S", Interval{14, 3, 14'706'500'000}},
      {"-P1D", Interval{0, -1, 0}},
      {"P", Interval{0, 0, 0}},
      {"PT1.5M", Interval{0, 0, 90'000'000}},
      {"P1.5W", Interval{0, 10, 43'200'000'000}},
      {"-P3W", Interval{0, -21, 0}},
      {"PT0.5S", Interval{0, 0, 500'000}},
      {"P1.5Y", Interval{18, 0, 0}},
      {"P1H", "unknown unit 'H' (in_time=false)"},
      {"PT1D", "unknown unit 'D' (in_time=true)"},
      {"P1d", "unknown unit 'd' (in_time=false)"},
      {"PD", "expected number before 'D'"},
      {"P1", "trailing number without unit: 1"},
      {"p1d", "invalid number: p1d"},
      {"P2147483648D", "field value out of range: 2147483648D"},
  });
}

TEST(IntervalLiteral, numbers) {
  const std::tuple<const char*, std::int64_t, double> ok[] = {
      {"5", 5, 0},     {"+5", 5, 0},      {"-5", -5, 0},  {"1.25", 1, 0.25},
      {".5", 0, 0.5},  {"-.5", 0, -0.5},  {"5.", 5, 0},   {"-1.5", -1, -0.5}};
  for (auto [text, whole, fraction] : ok) {
    auto n = parse_interval_number(text);
    ASSERT_TRUE(n) << text;
    EXPECT_EQ(n->whole, whole) << text;
    EXPECT_EQ(n->fraction, fraction) << text;
  }
  for (const char* text : {"1e3", "1,5", "--1", "1.2.3", ".", "", "+"}) {
    auto n = parse_interval_number(text);
    ASSERT_FALSE(n) << text;
    EXPECT_EQ(n.error().message(), std::string("invalid INTERVAL literal: invalid number: ") + text);
  }
}

}  // namespace
}  // namespace orvanta::sql
