// DATE, TIME and TIMESTAMP literal parsers.
#include <fmt/core.h>

#include <array>

#include "sql/datetime/civil_calendar.h"
#include "sql/datetime/datetime_pattern.h"
#include "sql/value/literal_parse.h"
#include "sql/datetime/time_zone.h"
#include "sql/value/value_cast.h"

namespace orvanta::sql {

namespace {

constexpr std::string_view kDateYearZero = "year 0 is not supported; use '0001-01-01 BC' for 1 BC";
constexpr std::string_view kTimestampYearZero =
    "year 0 is not supported; use 'YYYY-MM-DD HH:MM:SS BC' for 1 BC";

// Tried in order, and each must consume the whole text, so a shorter pattern cannot accept just
// the front of a longer text. '2024-01-02 10:30' fails the first four and matches the fifth; a
// bare date reaches the last and means midnight.
constexpr std::array<std::string_view, 7> kTimestampPatterns = {
    "%Y-%m-%d %H:%M:%S%.f", "%Y-%m-%dT%H:%M:%S%.f", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S",
    "%Y-%m-%d %H:%M",       "%Y-%m-%dT%H:%M",       "%Y-%m-%d"};

SqlError date_error(std::string text) { return SqlError::InvalidDateLiteral{std::move(text)}; }
SqlError time_error(std::string text) { return SqlError::InvalidTimeLiteral{std::move(text)}; }
SqlError timestamp_error(std::string text) {
  return SqlError::InvalidTimestampLiteral{std::move(text)};
}

std::string literal_ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// +1 for "infinity" / "+infinity", -1 for "-infinity", 0 otherwise.
int infinity_word(std::string_view text) {
  const std::string lower = literal_ascii_lower(text);
  if (lower == "infinity" || lower == "+infinity") return 1;
  if (lower == "-infinity") return -1;
  return 0;
}

// Removes a trailing " BC" / " bc" (exactly these spellings) and trims again.
bool strip_bc(std::string_view& text) {
  if (text.size() >= 3 && (text.ends_with(" BC") || text.ends_with(" bc"))) {
    text = trim_unicode_space(text.substr(0, text.size() - 3));
    return true;
  }
  return false;
}

bool year_in_range(std::int64_t y) { return y >= kMinCivilYear && y <= kMaxCivilYear; }

// The first of the timestamp patterns that matches; the last failure otherwise.
Result<PatternRead, std::string> read_timestamp_patterns(std::string_view text, bool check_date) {
  Result<PatternRead, std::string> r = std::unexpected(std::string());
  for (std::string_view p : kTimestampPatterns) {
    r = read_pattern(text, p, check_date);
    if (r) return r;
  }
  return r;
}

// Steps of an RFC 9557 text with a zone annotation: the civil time in the
// annotated zone, or checked against its offset. None when the form does not
// apply; an error only for the year-0 refusal.
std::optional<Result<std::int64_t, SqlError>> zoned_annotation_form(const IsoDateTime& iso) {
  if (!iso.zone) return std::nullopt;
  // A name found by lookup wins. Failing that, the annotation must be a numeric offset starting
  // with + or -, so nothing else that parse_time_zone may accept is taken in this form.
  std::optional<TimeZone> zone = TimeZone::lookup(*iso.zone);
  if (!zone) {
    auto fixed = parse_time_zone(*iso.zone);
    const bool offset_like = !iso.zone->empty() && (iso.zone->front() == '+' || iso.zone->front() == '-');
    if (!fixed || !offset_like) return std::nullopt;
    zone = *fixed;
  }
  if (!year_in_range(iso.dt.year)) return std::nullopt;
  const CivilDateTime& dt = iso.dt;
  // Seconds since the epoch of the civil time as if it were read in UTC, the form in which both
  // zone queries below take it.
  const std::int64_t local =
      days_from_civil(dt.year, dt.month, dt.day) * 86'400 + dt.hour * 3600 + dt.minute * 60 + dt.second;
  std::int64_t micros;
  if (iso.offset) {
    // When both an offset and a zone are written they must agree. A mismatch returns none, and
    // parse_timestamp goes on to offset_form, which uses the offset alone.
    if (!zone->has_offset_at_local(local, *iso.offset)) return std::nullopt;
    micros = civil_to_micros(dt, *iso.offset);
  } else {
    auto offset = zone->offset_for_local(local);
    if (!offset) return std::nullopt;
    micros = civil_to_micros(dt, *offset);
  }
  // Needed after the conversion, since a written year 1 can fall in year 0 in UTC:
  // 0001-01-01T00:00 at +02:00 is 22:00 on the last day of year 0.
  if (auto ok = check_timestamp_year(micros); !ok) return std::unexpected(ok.error());
  return micros;
}

// An RFC 3339 instant: date, time and offset (annotations ignored).
std::optional<Result<std::int64_t, SqlError>> offset_form(const IsoDateTime& iso) {
  if (!iso.has_time || !iso.offset) return std::nullopt;
  const std::int64_t micros = civil_to_micros(iso.dt, *iso.offset);
  const CivilDate utc = civil_from_days(day_of_micros(micros));
  if (!year_in_range(utc.year)) return std::nullopt;
  if (auto ok = check_timestamp_year(micros); !ok) return std::unexpected(ok.error());
  return micros;
}

// "<date-time> <Zone/Name>": the civil time resolved in a database zone.
std::optional<Result<std::int64_t, SqlError>> zone_name_suffix(std::string_view text) {
  // Splits at the last space, so the part before it can itself hold a space between date and time.
  // An unknown zone name yields none, and the caller reports a general format error.
  const std::size_t space = text.rfind(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto zone = TimeZone::lookup(trim_unicode_space(text.substr(space)));
  if (!zone) return std::nullopt;
  auto read = read_timestamp_patterns(trim_unicode_space(text.substr(0, space)), true);
  if (!read) return std::nullopt;
  if (read->dt.year == 0) return std::unexpected(timestamp_error(std::string(kTimestampYearZero)));
  auto micros = zoned_to_micros(read->dt, std::move(*zone));
  if (!micros) {
    return std::unexpected(timestamp_error(fmt::format("{}: {}", text, micros.error().message())));
  }
  return *micros;
}

}  // namespace

Result<std::int64_t, SqlError> parse_time(std::string_view input) {
  const std::string_view text = trim_unicode_space(input);
  // %H stops at 23, so the end of the day is matched by its exact spelling, in these two forms.
  if (text == "24:00:00" || text == "24:00:00.000000") return kTimeEndOfDay;
  Result<PatternRead, std::string> r = std::unexpected(std::string());
  for (std::string_view p : {"%H:%M:%S%.f", "%H:%M:%S", "%H:%M"}) {
    r = read_pattern(text, p);
    if (r) break;
  }
  if (!r) return std::unexpected(time_error(fmt::format("{}: {}", text, r.error())));
  const CivilDateTime& t = r->dt;
  // Rounding to microseconds can carry: the fraction of 10:00:00.9999995 adds 1,000,000 and gives
  // 10:00:01.
  return (std::int64_t{t.hour} * 3600 + t.minute * 60 + t.second) * 1'000'000 +
         nanos_to_micros(t.nanos);
}

Result<std::int32_t, SqlError> parse_date(std::string_view input) {
  std::string_view text = trim_unicode_space(input);
  if (const int inf = infinity_word(text)) return inf > 0 ? kDateInfinity : kDateNegInfinity;
  const bool bc = strip_bc(text);
  // With BC the date check waits until the year is converted, as leap years follow the
  // astronomical number: 0001-02-29 BC lies in year 0, a leap year, while year 1 is not.
  auto r = read_pattern(text, "%Y-%m-%d", /*check_date=*/!bc);
  if (!r) return std::unexpected(date_error(fmt::format("{}: {}", text, r.error())));
  CivilDateTime dt = r->dt;
  // Must come before the BC conversion, which would turn a written year 0 into year 1.
  if (dt.year == 0) return std::unexpected(date_error(std::string(kDateYearZero)));
  // 1 BC becomes 0 and 44 BC becomes -43.
  if (bc) dt.year = 1 - dt.year;
  if (!is_valid_civil_date(dt.year, dt.month, dt.day) || !year_in_range(dt.year)) {
    return std::unexpected(date_error(fmt::format("{}: input is out of range", text)));
  }
  // The narrowing fits because the year limits keep the day count within a few million.
  return static_cast<std::int32_t>(days_from_civil(dt.year, dt.month, dt.day));
}

Result<std::int64_t, SqlError> parse_timestamp(std::string_view input) {
  const std::string_view whole = trim_unicode_space(input);
  std::string_view text = whole;
  if (const int inf = infinity_word(text)) return inf > 0 ? kTimestampInfinity : kTimestampNegInfinity;
  const bool bc = strip_bc(text);
  // BC texts are read by the plain patterns only; the ISO and zone-name forms are skipped for
  // them.
  if (!bc) {
    if (const auto iso = read_iso_datetime(text)) {
      // The order matters: offset_form ignores the annotation, so placed first it would accept the
      // text before the zone had been consulted. Text with neither zone nor offset falls through
      // to the patterns below.
      if (auto r = zoned_annotation_form(*iso)) return *r;
      if (auto r = offset_form(*iso)) return *r;
    }
  }
  if (auto r = read_timestamp_patterns(text, /*check_date=*/!bc)) {
    CivilDateTime dt = r->dt;
    if (dt.year == 0) return std::unexpected(timestamp_error(std::string(kTimestampYearZero)));
    if (bc) {
      dt.year = 1 - dt.year;
      if (!is_valid_civil_date(dt.year, dt.month, dt.day) || !year_in_range(dt.year)) {
        return std::unexpected(timestamp_error(fmt::format("{}: input is out of range", text)));
      }
    }
    // No zone was written, so the civil time is taken as UTC.
    return civil_to_micros(dt);
  }
  if (!bc) {
    if (auto r = zone_name_suffix(text)) return *r;
  }
  // Quotes whole rather than text, which has lost its BC suffix by now.
  return std::unexpected(timestamp_error(fmt::format("{}: unrecognized timestamp format", whole)));
}

}  // namespace orvanta::sql
