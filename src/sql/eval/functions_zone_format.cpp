// AT_TIMEZONE (the call form of AT TIME ZONE) and STRFTIME: instants rendered
// as text, in a zone or in UTC.
#include <date/date.h>
#include <fmt/core.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>

#include "sql/datetime/civil_calendar.h"
#include "sql/eval/function_call.h"
#include "sql/value/real_text.h"
#include "sql/datetime/time_zone.h"

namespace orvanta::sql::eval {
namespace {



std::string range_description(std::int64_t micros) {
  return fmt::format("instant {} is outside the range of civil times", micros);
}

// 2024-03-10 08:30:00+01:00, or with ".250000" before the offset.
Result<std::string, SqlError> format_timestamp_in_zone(std::int64_t micros, std::string_view zone_text) {
  // The infinities have no calendar form and are answered before the zone is parsed, so an unknown
  // zone name goes unreported for them. For finite instants the zone is parsed before the range
  // test, so a bad zone is the error shown first.
  if (micros == kTimestampInfinity) return std::string("infinity");
  if (micros == kTimestampNegInfinity) return std::string("-infinity");
  const TimeZone zone = ORV_TRY(parse_time_zone(zone_text));
  if (micros < kMinLibraryInstant || micros > kMaxLibraryInstant) {
    return std::unexpected(SqlError::InvalidTimestampLiteral{fmt::format("{}: {}", micros, range_description(micros))});
  }
  // Rounding down keeps the fraction within 0 to 999999 before 1970 too: micros = -1 gives seconds
  // -1 and sub 999999, where plain division would leave a negative fraction.
  const std::int64_t seconds = floor_div(micros, 1'000'000);
  const std::int64_t sub = micros - seconds * 1'000'000;
  // The offset is looked up for the UTC instant, so daylight saving changes cannot make it
  // ambiguous. The fraction is passed in nanoseconds, below 10^9, and fits 32 bits.
  const std::int32_t offset = zone.offset_at(seconds, static_cast<std::uint32_t>(sub * 1000));
  const std::int64_t local = seconds + offset;
  // The split into day and second of day also rounds down: local = -1 gives day -1 and sod 86399,
  // that is 23:59:59 on 1969-12-31.
  const std::int64_t day = floor_div(local, 86'400);
  const std::int64_t sod = local - day * 86'400;
  const CivilDate d = civil_from_days(day);
  // The sign is written apart so that the padding applies to the digits: year -5 appears as
  // "-0005".
  std::string out = fmt::format("{}{:04}-{:02}-{:02} {:02}:{:02}:{:02}", d.year < 0 ? "-" : "",
                                d.year < 0 ? -d.year : d.year, d.month, d.day, sod / 3600, sod / 60 % 60, sod % 60);
  if (sub != 0) out += fmt::format(".{:06}", sub);
  // Hours and minutes are taken from the absolute value so that the sign appears once: -19800
  // seconds becomes "-05:30".
  const std::int32_t abs_offset = offset < 0 ? -offset : offset;
  out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', abs_offset / 3600, abs_offset / 60 % 60);
  return out;
}

}  // namespace

Result<Value, SqlError> fn_at_timezone(const FunctionCall& c) {
  const Value& v = c.args[0];
  const Value& zone = c.args[1];
  if (v.is_null() || zone.is_null()) return Value::null();
  std::int64_t micros = 0;
  if (v.is(TypeTag::Date)) {
    micros = ORV_TRY(date_to_timestamp(v.as_date()));
  } else if (v.is(TypeTag::Timestamp)) {
    micros = v.as_timestamp();
  } else {
    return std::unexpected(type_mismatch("TIMESTAMP or DATE", v));
  }
  if (!zone.is(TypeTag::Text)) return std::unexpected(type_mismatch("TEXT time zone", zone));
  const std::string_view text = zone.as_text();
  // Only a copy of the first four bytes is upper-cased, so "utc+5" is refused as well and the
  // message quotes the text as given. Plain "UTC" is too short to reach the test. It runs before
  // formatting, so even an infinite timestamp is refused with such a zone.
  if (text.size() >= 4) {
    std::string head(text.substr(0, 4));
    for (char& ch : head) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    }
    if (head == "UTC+" || head == "UTC-") {
      return std::unexpected(SqlError::InvalidTimezone{fmt::format(
          "'{}' is ambiguous \u2014 use ISO-8601 offset like '+05:00' or named zone like 'Etc/GMT-5'", text)});
    }
  }
  return Value::text(ORV_TRY(format_timestamp_in_zone(micros, text)));
}

Result<Value, SqlError> fn_strftime(const FunctionCall& c) {
  const Value& format = c.args[0];
  const Value& v = c.args[1];
  if (!format.is(TypeTag::Text)) return std::unexpected(type_mismatch("TEXT format", format));
  std::int64_t micros = 0;
  if (v.is(TypeTag::Time)) {
    // A TIME value is used directly as microseconds from the epoch, so date conversions applied to
    // it show the epoch's day.
    micros = v.as_time();
  } else if (v.is(TypeTag::Timestamp)) {
    micros = v.as_timestamp();
  } else if (v.is(TypeTag::Date)) {
    micros = ORV_TRY(date_to_timestamp(v.as_date()));
  } else {
    return std::unexpected(type_mismatch("temporal type", v));
  }
  if (micros < kMinLibraryInstant || micros > kMaxLibraryInstant) {
    return std::unexpected(SqlError::InvalidValue{fmt::format("ts: {}", range_description(micros))});
  }
  const std::int64_t seconds = floor_div(micros, 1'000'000);
  const std::int64_t sub = micros - seconds * 1'000'000;
  // The conversions this system renders itself; the rest go to the library.
  const std::string_view in = format.as_text();
  std::string rewritten;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A lone '%' at the end of the format has no conversion letter and is copied as it is.
    if (in[i] != '%' || i + 1 == in.size()) {
      rewritten += in[i];
      continue;
    }
    // Taking the letter together with its '%' keeps "%%J" right: "%%" is copied as a pair, and the
    // J after it is ordinary text.
    const char next = in[++i];
    if (next == 'J') {
      // The day and the rest are converted to double separately, which keeps the fraction more
      // exact than converting the full microsecond count. The epoch gives 2440587.5, and noon that
      // day 2440588.0, shown as "2440588".
      const std::int64_t day = floor_div(micros, kMicrosPerDay);
      const double julian =
          static_cast<double>(day) + 2'440'587.5 + static_cast<double>(micros - day * kMicrosPerDay) / 86'400'000'000.0;
      std::string text;
      append_real_text(text, julian);
      if (text.ends_with(".0")) text.resize(text.size() - 2);  // a whole day number shows no fraction
      rewritten += text;
    } else if (next == 'f') {
      rewritten += fmt::format("{:06}", sub);
    } else if (next == 's') {
      rewritten += fmt::format("{}", micros / 1'000'000);
    } else {
      // Other pairs are passed on untouched, so their meaning and validity are left to the
      // library.
      rewritten += '%';
      rewritten += next;
    }
  }
  ORV_TRY(check_result_size(rewritten.size()));
  // Only whole seconds reach the library; the fraction appears in the output solely through %f,
  // expanded above.
  const date::sys_seconds instant{std::chrono::seconds{seconds}};
  // The instant is passed as local time, which carries no zone of its own. The name and zero
  // offset supply what %Z and %z need; without them the library would fail on those conversions.
  const std::string abbrev = "UTC";
  const std::chrono::seconds offset{0};
  std::ostringstream os;
  date::to_stream(os, rewritten.c_str(), date::local_seconds{instant.time_since_epoch()}, &abbrev, &offset);
  // The library reports a conversion it cannot render through the stream state and does not throw
  // here, so this test has to come before the text is used.
  if (os.fail()) {
    return std::unexpected(SqlError::InvalidValue{
        fmt::format("strftime: invalid format '{}': {}", in, "the format has a conversion that cannot be rendered")});
  }
  return Value::text(os.str());
}

}  // namespace orvanta::sql::eval
