// SET TIME ZONE values: names, DEFAULT / LOCAL, numeric hour offsets computed
// exactly, INTERVAL offsets, and the refused forms.
#include <gtest/gtest.h>

#include <string>

#include "sql/frontend/lower_statement_kinds.h"
#include "sql/frontend/typed_literals.h"
#include "statement_test_util.h"

namespace orvanta::sql::frontend {
namespace {

// Checks how time zone settings are read, by comparing text results against tables of cases. Each
// ZoneCase row pairs an input with the one string expected back, so accepted values and refusals
// share the same loop. In most tests zone_of wraps the input in a SET TIME ZONE statement, parses
// it and cuts the zone out of the rendering. The last test hands its inputs straight to
// parse_numeric_offset and builds the same kind of string itself.
struct ZoneCase {
  const char* sql;
  const char* want;  // the zone's rendering, or the error message
};

// Text that lacks the expected head is returned whole, which is how error messages reach the
// tables. The cut ends at the last ", local:", so a zone name holding that text would not shorten
// the result.
std::string zone_of(const char* value) {
  const std::string got = test::parsed(std::string("SET TIME ZONE ") + value);
  const std::string head = "SetTimezone { zone: ";
  if (got.rfind(head, 0) != 0) return got;
  return got.substr(head.size(), got.rfind(", local:") - head.size());
}

// Hours are multiplied by 3600 and the fraction of a second is dropped toward zero: 15.9999 is
// 57599.64 and gives 57599, while 0.0001 is 0.36 and gives 0. LOCAL stays the keyword inside
// double quotes, but in single quotes it is a zone name.
TEST(SetTimeZone, Values) {
  const ZoneCase cases[] = {
      {"LOCAL", "Local"},
      {"Local", "Local"},
      {"\"LOCAL\"", "Local"},
      {"'local'", "Named(\"local\")"},
      {"DEFAULT", "Default"},
      {"\"Europe/Paris\"", "Named(\"Europe/Paris\")"},
      {"5", "OffsetSeconds(18000)"},
      {"-3.5", "OffsetSeconds(-12600)"},
      {"+5.5", "OffsetSeconds(19800)"},
      {"1.5e1", "OffsetSeconds(54000)"},
      {"0", "OffsetSeconds(0)"},
      {"0.000", "OffsetSeconds(0)"},
      {"0.0001", "OffsetSeconds(0)"},
      {"-0.0001", "OffsetSeconds(0)"},
      {"15.9999", "OffsetSeconds(57599)"},
      {"-15.9999", "OffsetSeconds(-57599)"},
  };
  for (const ZoneCase& c : cases) EXPECT_EQ(zone_of(c.sql), c.want) << c.sql;
}

// The range is checked on the truncated seconds, and the message shows those: 16.0005 is 57601.8,
// reported as +16:00:01, and -16.0001 is -57600.36, reported as -16:00.
TEST(SetTimeZone, RefusedValues) {
  const ZoneCase cases[] = {
      {"16", "invalid timezone: UTC offset +16:00 is outside PostgreSQL's -15:59:59..+15:59:59 range"},
      {"-16.0001", "invalid timezone: UTC offset -16:00 is outside PostgreSQL's -15:59:59..+15:59:59 range"},
      {"16.0005", "invalid timezone: UTC offset +16:00:01 is outside PostgreSQL's -15:59:59..+15:59:59 range"},
      {"1e10", "invalid timezone: 1e10: numeric offset is out of range"},
      {"~5", "parse error: SET TIME ZONE expects a signed numeric offset, got: 5"},
      {"- 'x'", "parse error: SET TIME ZONE expects a numeric offset after -, got: 'x'"},
      {"1 + 2", "parse error: SET TIME ZONE expects DEFAULT, LOCAL, a string literal, or an identifier, got: 1 + 2"},
  };
  for (const ZoneCase& c : cases) EXPECT_EQ(zone_of(c.sql), c.want) << c.sql;
}

TEST(SetTimeZone, SetTimezoneVariableTakesTheSameValues) {
  EXPECT_EQ(test::parsed("SET timezone = -3.5"), "SetTimezone { zone: OffsetSeconds(-12600), local: false }");
  EXPECT_EQ(test::parsed("SET LOCAL TIME ZONE 'UTC'"), "SetTimezone { zone: Named(\"UTC\"), local: true }");
}

// INTERVAL offsets: whole seconds truncated toward zero, no months or days.
TEST(SetTimeZone, IntervalOffsets) {
  const ZoneCase cases[] = {
      {"INTERVAL '+05:30' HOUR TO MINUTE", "OffsetSeconds(19800)"},
      {"INTERVAL '-1.5 seconds'", "OffsetSeconds(-1)"},
      {"INTERVAL '1 day'", "invalid timezone: time zone intervals cannot contain months or days"},
      {"INTERVAL '17 hours'", "invalid timezone: UTC offset +17:00 is outside PostgreSQL's -15:59:59..+15:59:59 range"},
  };
  for (const ZoneCase& c : cases) EXPECT_EQ(zone_of(c.sql), c.want) << c.sql;
}

// Extreme exponents once overflowed the exponent arithmetic; each must end in
// an error or an exact result, never a wrapped value.
TEST(SetTimeZone, ExtremeExponentsAreCheckedNotWrapped) {
  // The exponent must fit a signed 64-bit integer: the largest one parses and then fails on range,
  // one more is invalid, and the smallest gives 0. Long digit strings keep their precision:
  // 9.9999999999 hours is just under 36000 seconds and must give 35999, not round up.
  const ZoneCase cases[] = {
      {"1e", "invalid timezone: 1e: invalid numeric offset"},
      {"1e+", "invalid timezone: 1e+: invalid numeric offset"},
      {"1.2.3", "invalid timezone: 1.2.3: invalid numeric offset"},
      {"1e9223372036854775807", "invalid timezone: 1e9223372036854775807: numeric offset is out of range"},
      {"1e9223372036854775808", "invalid timezone: 1e9223372036854775808: invalid numeric offset"},
      {"1e-9223372036854775808", "OffsetSeconds(0)"},
      {"-1e-9223372036854775809", "invalid timezone: -1e-9223372036854775809: invalid numeric offset"},
      {"123456789012345678901234567890e-29", "OffsetSeconds(4444)"},
      {"99999999999e-10", "OffsetSeconds(35999)"},
  };
  for (const ZoneCase& c : cases) {
    auto r = parse_numeric_offset(c.sql);
    const std::string got =
        r ? "OffsetSeconds(" + std::to_string(std::get<TimeZoneSetting::OffsetSeconds>(r->setting).seconds) + ")"
          : r.error().message();
    EXPECT_EQ(got, c.want) << c.sql;
  }
}

}  // namespace
}  // namespace orvanta::sql::frontend
