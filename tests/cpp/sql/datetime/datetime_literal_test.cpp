// TIME, DATE and TIMESTAMP literal texts: accepted forms and exact refusals.
#include <gtest/gtest.h>

#include <variant>

#include "sql/value/literal_parse.h"
#include "sql/value/value.h"

namespace orvanta::sql {
namespace {

// A literal text and either its value or the full error message.
template <class T>
struct LiteralCase {
  const char* text;
  std::variant<T, const char*> expected;
};

template <class T, class F>
void check_cases(F parse, std::initializer_list<LiteralCase<T>> cases) {
  for (const auto& c : cases) {
    auto r = parse(c.text);
    if (const T* value = std::get_if<T>(&c.expected)) {
      ASSERT_TRUE(r) << "'" << c.text << "': " << r.error().message();
      EXPECT_EQ(*r, *value) << "'" << c.text << "'";
    } else {
      ASSERT_FALSE(r) << "'" << c.text << "' gave " << *r;
      EXPECT_EQ(r.error().message(), std::get<const char*>(c.expected)) << "'" << c.text << "'";
    }
  }
}

TEST(DatetimeLiteral, time_texts) {
  check_cases<std::int64_t>(parse_time, {
      {"24:00:00", 86'400'000'000},
      {" 24:00:00.000000 ", 86'400'000'000},
      {"12:30", 45'000'000'000},
      {"9:05", 32'700'000'000},
      {"23:59:60", 86'399'000'000},
      {"12:30:15.1234567", 45'015'123'457},
      {"12:00:00.0000015", 43'200'000'002},
      {"23:59:59.9999995", 86'400'000'000},
      {"00:00:00", 0},
      {"24:00", "invalid TIME literal: 24:00: input is out of range"},
      {"24:00:00.0", "invalid TIME literal: 24:00:00.0: input is out of range"},
      {"12:30:15.1234567890", "invalid TIME literal: 12:30:15.1234567890: trailing input"},
      {"12:60", "invalid TIME literal: 12:60: input is out of range"},
      {"noon", "invalid TIME literal: noon: input contains invalid characters"},
      {"12", "invalid TIME literal: 12: premature end of input"},
  });
}

TEST(DatetimeLiteral, date_texts) {
  check_cases<std::int32_t>(parse_date, {
      {"2024-01-01", 19'723},
      {"2024-1-1", 19'723},
      {" 2024-01-01\t", 19'723},
      {"INFINITY", kDateInfinity},
      {"+Infinity", kDateInfinity},
      {"-infinity", kDateNegInfinity},
      {"0001-01-01 BC", -719'528},
      {"0001-01-01 bc", -719'528},
      {"0044-03-15 BC", -735'160},
      {"-0044-03-15", -735'525},
      {"24-01-01", -710'762},
      {"0001-02-29 BC", -719'528 + 59},  // 1 BC is a leap year
      {"0000-01-01", "invalid DATE literal: year 0 is not supported; use '0001-01-01 BC' for 1 BC"},
      {"0000-01-01 BC", "invalid DATE literal: year 0 is not supported; use '0001-01-01 BC' for 1 BC"},
      {"2023-02-29", "invalid DATE literal: 2023-02-29: input is out of range"},
      {"0004-02-29 BC", "invalid DATE literal: 0004-02-29: input is out of range"},
      {"10000-01-01", "invalid DATE literal: 10000-01-01: input contains invalid characters"},
      {"2024-01-31 10:00", "invalid DATE literal: 2024-01-31 10:00: trailing input"},
      {"2024-01-01 Bc", "invalid DATE literal: 2024-01-01 Bc: trailing input"},
      {"", "invalid DATE literal: : premature end of input"},
  });
}

TEST(DatetimeLiteral, timestamp_texts) {
  check_cases<std::int64_t>(parse_timestamp, {
      {"2024-01-01 10:00:00", 1'704'103'200'000'000},
      {"2024-01-01T10:00:00", 1'704'103'200'000'000},
      {"2024-01-01  10:00", 1'704'103'200'000'000},
      {"2024-01-01", 1'704'067'200'000'000},
      {"2024-01-01 10:00:00.25", 1'704'103'200'250'000},
      {"infinity", kTimestampInfinity},
      {"-INFINITY", kTimestampNegInfinity},
      // RFC 3339 instants.
      {"2024-01-01T10:00:00+02:00", 1'704'096'000'000'000},
      {"2024-01-01 10:00:00Z", 1'704'103'200'000'000},
      {"2024-01-31t12:00:00-0800", 1'706'731'200'000'000},
      {"2024-01-31 12:00:00.5+01:00", 1'706'698'800'500'000},
      {"2024-01-31T12:00:00+01:00[Europe/Paris]", 1'706'698'800'000'000},
      {"20240131T120000Z", 1'706'702'400'000'000},
      // RFC 9557 zoned forms.
      {"2024-03-10T02:30[America/New_York]", 1'710'055'800'000'000},
      {"2024-03-10 02:30[America/New_York]", 1'710'055'800'000'000},
      {"2024-03-10T02:30:00-05:00[America/New_York]", 1'710'055'800'000'000},
      {"2024-01-01T00:00:00+05:30[+05:30]", 1'704'047'400'000'000},
      {"2024-01-01[Europe/Paris]", 1'704'063'600'000'000},
      // Trailing zone names.
      {"2024-01-01 00:00:00 Europe/Paris", 1'704'063'600'000'000},
      {"2024-01-01 00:00:00 europe/paris", 1'704'063'600'000'000},
      {"2024-03-10 02:30:00 America/New_York", 1'710'055'800'000'000},  // gap: moved forward
      {"2024-11-03 01:30:00 America/New_York", 1'730'611'800'000'000},  // fold: earlier instant
      {"2024-01-01 10:00:00 UTC", 1'704'103'200'000'000},
      // BC and year 0.
      {"0001-01-01 00:00:00 BC", -62'167'219'200'000'000},
      {"0000-06-01 00:00:00",
       "invalid TIMESTAMP literal: year 0 is not supported; use 'YYYY-MM-DD HH:MM:SS BC' for 1 BC"},
      {"0001-01-01T00:30:00+01:00",
       "invalid TIMESTAMP literal: year 0 is not supported; use 'YYYY-MM-DD HH:MM:SS BC' for 1 BC"},
      {"2024-01-01T10:00:00Z BC",
       "invalid TIMESTAMP literal: 2024-01-01T10:00:00Z BC: unrecognized timestamp format"},
      {"2024-01-01 10:00:00 +02:00",
       "invalid TIMESTAMP literal: 2024-01-01 10:00:00 +02:00: unrecognized timestamp format"},
      {"2024-01-01 10:00:00 UTC+2",
       "invalid TIMESTAMP literal: 2024-01-01 10:00:00 UTC+2: unrecognized timestamp format"},
      {"2024-01-01 10:00:00 ../../etc/passwd",
       "invalid TIMESTAMP literal: 2024-01-01 10:00:00 ../../etc/passwd: unrecognized timestamp format"},
      {"2024-02-30 10:00",
       "invalid TIMESTAMP literal: 2024-02-30 10:00: unrecognized timestamp format"},
      {"yesterday", "invalid TIMESTAMP literal: yesterday: unrecognized timestamp format"},
  });
}

TEST(DatetimeLiteral, offset_that_the_zone_lacks_falls_back_to_the_offset) {
  // Paris is +01:00 in January: the annotation cannot hold +03:00, so the text
  // is read by its offset alone.
  EXPECT_EQ(parse_timestamp("2024-01-01T03:00:00+03:00[Europe/Paris]").value(), 1'704'067'200'000'000);
}

}  // namespace
}  // namespace orvanta::sql

namespace orvanta::sql {
namespace {

TEST(DatetimeLiteral, casts_from_text_use_the_parsers) {
  EXPECT_EQ(Value::cast(Value::text("2024-01-01"), TypeTag::Date)->as_date(), 19'723);
  EXPECT_EQ(Value::cast(Value::text("12:30"), TypeTag::Time)->as_time(), 45'000'000'000);
  EXPECT_EQ(Value::cast(Value::text("2024-01-01T10:00:00Z"), TypeTag::Timestamp)->as_timestamp(),
            1'704'103'200'000'000);
  EXPECT_EQ(Value::cast(Value::text("1 day"), TypeTag::Interval)->as_interval(), (Interval{0, 1, 0}));
  EXPECT_FALSE(Value::cast(Value::text("0000-01-01"), TypeTag::Date));
  EXPECT_FALSE(Value::cast(Value::text("1 fortnight"), TypeTag::Interval));
}

}  // namespace
}  // namespace orvanta::sql
