// Zone specifications, fixed offsets, the zone index and civil-time resolution.
#include <algorithm>

#include <gtest/gtest.h>

#include "sql/datetime/time_zone.h"

namespace orvanta::sql {
namespace {

TEST(TimeZone, named_zones_resolve_ignoring_case_and_space) {
  for (const char* text : {"America/New_York", " Europe/Paris ", "europe/paris", "EUROPE/PARIS", "UTC", "utc"}) {
    auto tz = parse_time_zone(text);
    ASSERT_TRUE(tz) << text << ": " << tz.error().message();
  }
  EXPECT_EQ(parse_time_zone("europe/paris")->name(), "Europe/Paris");
  EXPECT_FALSE(parse_time_zone("europe/paris")->is_fixed());
  // Paris in winter is UTC+1, in summer UTC+2.
  EXPECT_EQ(parse_time_zone("Europe/Paris")->offset_at(1'704'067'200), 3600);
  EXPECT_EQ(parse_time_zone("Europe/Paris")->offset_at(1'719'792'000), 7200);
}

TEST(TimeZone, fixed_offsets) {
  const std::pair<const char*, std::int32_t> cases[] = {
      {"Z", 0},          {"z", 0},          {"+05:30", 19'800}, {"-08", -28'800},
      {"+0545", 20'700}, {"+05:30:15", 19'815}, {"+5:30", 19'800}, {"+15:59:59", 57'599}};
  for (auto [text, seconds] : cases) {
    auto tz = parse_time_zone(text);
    ASSERT_TRUE(tz) << text;
    EXPECT_TRUE(tz->is_fixed()) << text;
    EXPECT_EQ(tz->fixed_offset(), seconds) << text;
  }
}

TEST(TimeZone, refusals_carry_their_messages) {
  const std::pair<const char*, const char*> cases[] = {
      {"+16:00",
       "invalid timezone: +16:00: invalid timezone: UTC offset +16:00 is outside PostgreSQL's "
       "-15:59:59..+15:59:59 range"},
      {"-16:00",
       "invalid timezone: -16:00: invalid timezone: UTC offset -16:00 is outside PostgreSQL's "
       "-15:59:59..+15:59:59 range"},
      {"UTC+5",
       "invalid timezone: UTC+5: ambiguous POSIX form; use ISO-8601 offset like '+05:00' or a named zone"},
      {"gmt-3",
       "invalid timezone: gmt-3: ambiguous POSIX form; use ISO-8601 offset like '+05:00' or a named zone"},
      {"+24:00", "invalid timezone: +24:00: not a recognized IANA name or ISO-8601 offset"},
      {"+530", "invalid timezone: +530: not a recognized IANA name or ISO-8601 offset"},
      {"+5", "invalid timezone: +5: not a recognized IANA name or ISO-8601 offset"},
      {"+24", "invalid timezone: +24: not a recognized IANA name or ISO-8601 offset"},
      {"+05:60", "invalid timezone: +05:60: not a recognized IANA name or ISO-8601 offset"},
      {"+05:30:00:00", "invalid timezone: +05:30:00:00: not a recognized IANA name or ISO-8601 offset"},
      {"Mars/Olympus", "invalid timezone: Mars/Olympus: not a recognized IANA name or ISO-8601 offset"},
      {"", "invalid timezone: : not a recognized IANA name or ISO-8601 offset"},
  };
  for (auto [text, message] : cases) {
    auto tz = parse_time_zone(text);
    ASSERT_FALSE(tz) << text;
    EXPECT_EQ(tz.error().message(), message) << text;
  }
}

TEST(TimeZone, zone_names_are_never_paths) {
  for (const char* text : {"../../etc/passwd", "/etc/passwd", "/usr/share/zoneinfo/UTC", "../UTC",
                           "./UTC", "posix/UTC", "localtime", "zone.tab", "Europe/../UTC"}) {
    EXPECT_FALSE(TimeZone::lookup(text)) << text;
    auto tz = parse_time_zone(text);
    ASSERT_FALSE(tz) << text;
    EXPECT_EQ(tz.error().message(),
              std::string("invalid timezone: ") + text + ": not a recognized IANA name or ISO-8601 offset");
  }
}

TEST(TimeZone, offset_from_seconds_range) {
  EXPECT_TRUE(offset_from_seconds(57'599));
  EXPECT_TRUE(offset_from_seconds(-57'599));
  const std::pair<std::int32_t, const char*> refused[] = {{57'600, "+16:00"}, {-57'630, "-16:00:30"},
                                                          {360'000, "+100:00"}};
  for (auto [seconds, shown] : refused) {
    auto tz = offset_from_seconds(seconds);
    ASSERT_FALSE(tz);
    EXPECT_EQ(tz.error().message(), std::string("invalid timezone: UTC offset ") + shown +
                                        " is outside PostgreSQL's -15:59:59..+15:59:59 range");
  }
}

TEST(TimeZone, civil_times_resolve_by_the_compatible_rule) {
  const TimeZone ny = *TimeZone::lookup("America/New_York");
  // Local seconds since 1970-01-01T00:00 of the civil times.
  const std::int64_t gap = 1'710'037'800;   // 2024-03-10 02:30 (skipped)
  const std::int64_t fold = 1'730'597'400;  // 2024-11-03 01:30 (repeated)
  EXPECT_EQ(ny.offset_for_local(gap).value(), -5 * 3600);   // moved forward to 03:30 EDT
  EXPECT_EQ(ny.offset_for_local(fold).value(), -4 * 3600);  // the earlier (EDT) instant
  EXPECT_TRUE(ny.has_offset_at_local(fold, -5 * 3600));
  EXPECT_FALSE(ny.has_offset_at_local(gap, -5 * 3600));
}

}  // namespace
}  // namespace orvanta::sql

namespace orvanta::sql {
namespace {

TEST(TimeZone, state_at_gives_offset_daylight_flag_and_abbreviation) {
  const TimeZone paris = *TimeZone::lookup("Europe/Paris");
  const TimeZone::State winter = paris.state_at(1'704'067'200);  // 2024-01-01
  const TimeZone::State summer = paris.state_at(1'719'792'000);  // 2024-07-01
  EXPECT_EQ(winter.offset, 3600);
  EXPECT_FALSE(winter.is_dst);
  EXPECT_EQ(winter.abbrev, "CET");
  EXPECT_EQ(summer.offset, 7200);
  EXPECT_TRUE(summer.is_dst);
  EXPECT_EQ(summer.abbrev, "CEST");
  const TimeZone::State fixed = parse_time_zone("+05:30")->state_at(0);
  EXPECT_EQ(fixed.offset, 19'800);
  EXPECT_FALSE(fixed.is_dst);

  const auto& names = zone_database_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "Europe/Paris"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "localtime"), names.end());
}

}  // namespace
}  // namespace orvanta::sql
