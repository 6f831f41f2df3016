// Datetime items: names, precision rounding and comparison.
#include "sql/json/path/path_datetime.h"

#include "sql/json/path/path_datetime_pg.h"

namespace orvanta::sql::jsonpath {
namespace datetime_compare {

using K = JsonPathError::Kind;
using namespace pgdt;

JsonPathError invalid_input(const JsonPathDatetime& v) { return JsonPathError{K::InvalidDatetimeInput, v.text}; }

// Rounds half away from zero to a multiple of `unit`; none on overflow.
std::optional<std::int64_t> round_to_unit(std::int64_t x, std::int64_t unit) {
  const std::int64_t half = unit / 2;
  const bool negative = x < 0;
  // INT64_MIN has no positive counterpart, so negating it below would overflow.
  if (x == INT64_MIN) return std::nullopt;
  const std::int64_t magnitude = negative ? -x : x;
  std::int64_t up = 0;
  if (__builtin_add_overflow(magnitude, half, &up)) return std::nullopt;
  // Working on the magnitude makes ties move away from zero on both sides: -1,250,000 with unit
  // 100,000 becomes 1,300,000 after adding half, loses no remainder, and returns as -1,300,000.
  const std::int64_t r = up - up % unit;
  return negative ? -r : r;
}

std::optional<std::string> round_time_text(std::string_view time, std::int64_t unit) {
  const auto nanos = parse_time_of_day(time);
  if (!nanos) return std::nullopt;
  // Digits below a microsecond are dropped before the rounding, so they cannot tip a tie.
  const std::int64_t t = *nanos / 1000;
  const std::int64_t half = unit / 2;
  const std::int64_t r = (t + half) - (t + half) % unit;
  // Rounding up may reach the end of the day, which stays 24:00:00 and does not wrap to midnight.
  // 23:59:59.96 with unit 100,000 is 86,399,960,000, plus 50,000, less the remainder 10,000:
  // exactly 86,400,000,000.
  return format_time_of_day(r > kMicrosPerDay - 1 ? kMicrosPerDay : r);
}

// Rounds the UTC instant, then adds the offset back to get local text. The result carries no
// offset suffix; the caller appends it. An unzoned timestamp comes in with offset 0.
std::optional<std::string> round_timestamp_text(std::string_view text, std::int64_t unit, std::int32_t offset) {
  const auto x = timestamp_text_to_utc_micros(text, offset);
  if (!x) return std::nullopt;
  const auto r = round_to_unit(*x, unit);
  if (!r || !timestamp_in_range(*r)) return std::nullopt;
  // The local side must stay in range too, or the rounded text would not
  // read back ("294276-12-31T23:59:59.9+05:30" rounds past the last day).
  std::int64_t local = 0;
  if (__builtin_add_overflow(*r, std::int64_t{offset} * kMicrosPerSecond, &local)) return std::nullopt;
  if (!timestamp_in_range(local)) return std::nullopt;
  const auto split = micros_to_pg_date(local);
  if (!split) return std::nullopt;
  return format_pg_timestamp(*split);
}

int order_of(auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); }

DatetimeOrder to_order(int c) {
  return c < 0 ? DatetimeOrder::Less : (c > 0 ? DatetimeOrder::Greater : DatetimeOrder::Equal);
}
DatetimeOrder flip(DatetimeOrder o) {
  if (o == DatetimeOrder::Less) return DatetimeOrder::Greater;
  if (o == DatetimeOrder::Greater) return DatetimeOrder::Less;
  return o;
}

// The defaulted comparison goes field by field in declaration order, so the fields must stay from
// most to least significant. A plain date has micros 0: it equals a timestamp at that day's
// midnight and is less than one a microsecond later.
struct DateKey {
  std::int32_t year;
  int month, day;
  std::int64_t micros;
  auto operator<=>(const DateKey&) const = default;
};

std::optional<DateKey> date_key(const JsonPathDatetime& v) {
  if (v.kind == DatetimeKind::Date) {
    const auto d = parse_pg_date(v.text);
    if (!d) return std::nullopt;
    return DateKey{d->year, d->month, d->day, 0};
  }
  const auto ts = parse_pg_timestamp(v.text);
  if (!ts) return std::nullopt;
  return DateKey{ts->date.year, ts->date.month, ts->date.day, ts->micros};
}

// Time of day and offset of a timetz text, both in nanoseconds.
struct ZonedTime {
  std::int64_t nanos;
  std::int64_t offset;
};
std::optional<ZonedTime> zoned_time(std::string_view text) {
  const auto suffix = find_offset_suffix(text);
  if (!suffix) return std::nullopt;
  const auto t = parse_time_of_day(text.substr(0, suffix->at));
  if (!t) return std::nullopt;
  return ZonedTime{*t, std::int64_t{suffix->offset} * 1'000'000'000};
}

DatetimeOrder compare_zoned_times(const ZonedTime& a, const ZonedTime& b) {
  // Local time minus offset gives UTC time of day, which is not wrapped into one day: 01:00 at +02
  // is minus one hour and sorts before 00:00 at +00. On a tie, 12:00 at +02 is Less than 10:00 at
  // +00.
  const int c = order_of(a.nanos - a.offset, b.nanos - b.offset);
  // The same instant: the greater offset is the smaller value.
  if (c == 0) return to_order(order_of(b.offset, a.offset));
  return to_order(c);
}

std::optional<std::int64_t> utc_of_zoned_timestamp(std::string_view text) {
  const auto suffix = find_offset_suffix(text);
  if (!suffix) return std::nullopt;
  return timestamp_text_to_utc_micros(text.substr(0, suffix->at), suffix->offset);
}

// An unzoned date or timestamp as a UTC instant in the session zone.
std::optional<std::int64_t> utc_of_local(const JsonPathDatetime& v, const TimeZone& zone) {
  if (v.kind == DatetimeKind::Timestamp) return local_timestamp_to_utc_micros(v.text, zone);
  const auto d = parse_pg_date(v.text);
  if (!d) return std::nullopt;
  // A date at the range's ends still has a midnight instant: no range check.
  const std::int64_t offset = zone_offset_at_local(*d, 0, zone);
  // Local midnight minus the zone's offset at that midnight: with an offset of 3,600 seconds the
  // instant is one hour before midnight UTC.
  return pg_day_number(*d) * kMicrosPerDay - offset * kMicrosPerSecond;
}

// A time of day with the session zone's offset on the evaluation date ("24:00:00"
// on the day after).
std::optional<ZonedTime> time_in_zone(std::string_view text, const DatetimeContext& ctx) {
  const auto t = parse_time_of_day(text);
  if (!t) return std::nullopt;
  std::int64_t day = days_from_civil(ctx.date.year, ctx.date.month, ctx.date.day);
  std::int64_t of_day = *t / 1000;
  // The move to 00:00 of the next day serves only the offset lookup. The returned time keeps its
  // full 24 hours, so it still sorts after 23:59:59 at the same offset.
  if (of_day >= kMicrosPerDay) {
    ++day;
    of_day = 0;
  }
  const CivilDate c = civil_from_days(day);
  // The next day may leave the supported years, so the year is checked before it is narrowed for
  // PgDate. The empty result makes the comparison NotComparable.
  if (c.year < kMinCivilYear || c.year > kMaxCivilYear) return std::nullopt;
  const PgDate d{static_cast<std::int32_t>(c.year), static_cast<std::uint8_t>(c.month),
                 static_cast<std::uint8_t>(c.day)};
  return ZonedTime{*t, std::int64_t{zone_offset_at_local(d, of_day, ctx.zone)} * 1'000'000'000};
}

bool is_zoned(DatetimeKind k) { return k == DatetimeKind::TimeTz || k == DatetimeKind::TimestampTz; }
bool is_time_of_day(DatetimeKind k) { return k == DatetimeKind::Time || k == DatetimeKind::TimeTz; }

}  // namespace datetime_compare

const char* datetime_sql_name(DatetimeKind kind) {
  switch (kind) {
    case DatetimeKind::Date: return "date";
    case DatetimeKind::Time: return "time";
    case DatetimeKind::TimeTz: return "timetz";
    case DatetimeKind::Timestamp: return "timestamp";
    case DatetimeKind::TimestampTz: return "timestamptz";
  }
  return "date";
}

const char* datetime_type_name(DatetimeKind kind) {
  switch (kind) {
    case DatetimeKind::Date: return "date";
    case DatetimeKind::Time: return "time without time zone";
    case DatetimeKind::TimeTz: return "time with time zone";
    case DatetimeKind::Timestamp: return "timestamp without time zone";
    case DatetimeKind::TimestampTz: return "timestamp with time zone";
  }
  return "date";
}

DatetimeResult apply_datetime_precision(const JsonPathDatetime& value, int precision) {
  namespace c = datetime_compare;
  if (precision >= 6 || value.kind == DatetimeKind::Date) return value;
  std::int64_t unit = 1;
  // One factor of ten for each digit dropped, in microseconds: precision 2 gives 10,000, a
  // hundredth of a second, and precision 0 gives a whole second.
  for (int i = precision; i < 6; ++i) unit *= 10;
  std::string_view body = value.text;
  std::string_view suffix;
  std::int32_t offset = 0;
  if (c::is_zoned(value.kind)) {
    const auto found = c::find_offset_suffix(value.text);
    if (!found) return std::unexpected(c::invalid_input(value));
    body = body.substr(0, found->at);
    // The suffix is kept character for character and put back after rounding, so the offset keeps
    // its original spelling. Both views point into value.text, which outlives them here.
    suffix = std::string_view(value.text).substr(found->at);
    offset = found->offset;
  }
  const auto rounded =
      c::is_time_of_day(value.kind) ? c::round_time_text(body, unit) : c::round_timestamp_text(body, unit, offset);
  if (!rounded) return std::unexpected(c::invalid_input(value));
  return JsonPathDatetime{value.kind, *rounded + std::string(suffix)};
}

std::expected<DatetimeOrder, JsonPathError> compare_datetimes(const JsonPathDatetime& a, const JsonPathDatetime& b,
                                                              const DatetimeContext& ctx) {
  namespace c = datetime_compare;
  using DK = DatetimeKind;
  constexpr auto kNot = DatetimeOrder::NotComparable;
  const DK ka = a.kind, kb = b.kind;
  if (ka == kb) {
    switch (ka) {
      // Times compare as raw text with no parsing, so this relies on texts whose byte order is
      // their time order, such as "09:00:00" before "10:00:00".
      case DK::Time: return c::to_order(a.text.compare(b.text));
      case DK::TimeTz: {
        const auto x = c::zoned_time(a.text), y = c::zoned_time(b.text);
        if (!x || !y) return kNot;
        return c::compare_zoned_times(*x, *y);
      }
      case DK::TimestampTz: {
        const auto x = c::utc_of_zoned_timestamp(a.text), y = c::utc_of_zoned_timestamp(b.text);
        if (!x || !y) return kNot;
        return c::to_order(c::order_of(*x, *y));
      }
      case DK::Date:
      // Both kinds leave the switch for the date_key comparison below, which also serves a date
      // against a timestamp and needs no time zone.
      case DK::Timestamp: break;
    }
  }
  const bool dates_only = (ka == DK::Date || ka == DK::Timestamp) && (kb == DK::Date || kb == DK::Timestamp);
  if (dates_only) {
    const auto x = c::date_key(a), y = c::date_key(b);
    if (!x || !y) return kNot;
    return c::to_order(c::order_of(*x, *y));
  }
  if (c::is_time_of_day(ka) && c::is_time_of_day(kb)) {
    if (!ctx.use_tz) return std::unexpected(JsonPathError{JsonPathError::Kind::TimeZoneConversion, "time", "timetz"});
    // Equal kinds have already returned, so exactly one side is a plain time, and testing the left
    // one settles both. The plain time borrows the session zone's offset; the other keeps its own.
    const bool left_unzoned = ka == DK::Time;
    const auto x = left_unzoned ? c::time_in_zone(a.text, ctx) : c::zoned_time(a.text);
    const auto y = left_unzoned ? c::zoned_time(b.text) : c::time_in_zone(b.text, ctx);
    if (!x || !y) return kNot;
    return c::compare_zoned_times(*x, *y);
  }
  const bool left_local = (ka == DK::Date || ka == DK::Timestamp) && kb == DK::TimestampTz;
  const bool right_local = (kb == DK::Date || kb == DK::Timestamp) && ka == DK::TimestampTz;
  if (left_local || right_local) {
    const JsonPathDatetime& local = left_local ? a : b;
    const JsonPathDatetime& zoned = left_local ? b : a;
    if (!ctx.use_tz) {
      return std::unexpected(
          JsonPathError{JsonPathError::Kind::TimeZoneConversion, datetime_sql_name(local.kind), "timestamptz"});
    }
    const auto x = c::utc_of_local(local, ctx.zone), y = c::utc_of_zoned_timestamp(zoned.text);
    if (!x || !y) return kNot;
    const DatetimeOrder o = c::to_order(c::order_of(*x, *y));
    // The local value was put on the left of the comparison, so the answer is turned round when it
    // was really `b`. With `a` zoned at instant 5 and `b` local at 3, Less becomes Greater.
    return left_local ? o : c::flip(o);
  }
  // What is left is a time of day against a date or timestamp of either sort, which share no
  // common scale.
  return kNot;
}

}  // namespace orvanta::sql::jsonpath
