// Datetime texts read without a template, and the typed methods that convert
// what was read to the kind they name.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "sql/json/path/path_datetime.h"
#include "sql/json/path/path_datetime_pg.h"
#include "sql/json/path/path_zone_abbreviations.h"
#include "sql/value/value_cast.h"

namespace orvanta::sql::jsonpath {
namespace datetime_recognition {

using K = JsonPathError::Kind;
using DK = DatetimeKind;
using namespace pgdt;

bool digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// ---- The recognised forms ----
//
// date:       [+-]Y{1,4} "-" M{1,2} "-" D{1,2}
// time:       H{1,2} ":" M{1,2} ":" S{1,2} ["." F{1,6}]
// timestamp:  date ("T" | one or more spaces) time
// offset:     [+-]HH:MM[:SS], after a time only
// Every field is read whole: the text must be used up.

struct Fields {
  // The three flags decide the kind; month and day keep their defaults of 1 when the text has no
  // date.
  bool has_date = false, has_time = false, has_offset = false;
  std::int64_t year = 0;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int64_t micros = 0;  // fraction of the second
  std::int32_t offset = 0;
};

// A cursor over the text that moves forward as fields match. Only date() puts the cursor back on
// failure; after any other failed step the reader must be given up, as read_form does.
class Reader {
 public:
  explicit Reader(std::string_view t) : t_(t) {}

  bool done() const { return i_ == t_.size(); }

  // Restores the position on failure so that "10:00:00", whose "10" first reads as a year, can
  // still be tried as a time. Month and day are not checked against the calendar here; canonical
  // does that.
  bool date(Fields& f) {
    const std::size_t start = i_;
    bool negative = false;
    if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) negative = t_[i_++] == '-';
    // A fifth digit makes number() fail, which leaves longer years to extended_year.
    const auto y = number(1, 4);
    unsigned m = 0, d = 0;
    if (!y || !literal('-') || !small(m) || !literal('-') || !small(d)) {
      i_ = start;
      return false;
    }
    f.has_date = true;
    f.year = negative ? -static_cast<std::int64_t>(*y) : *y;
    f.month = m;
    f.day = d;
    return true;
  }

  bool date_time_separator() {
    if (literal('T')) return true;
    const std::size_t start = i_;
    while (i_ < t_.size() && t_[i_] == ' ') ++i_;
    return i_ > start;
  }

  // Fields are written as they are read, so `f` may be partly filled when this returns false.
  bool time(Fields& f) {
    if (!small(f.hour) || !literal(':') || !small(f.minute) || !literal(':') || !small(f.second)) return false;
    if (f.hour > 23 || f.minute > 59 || f.second > 59) return false;
    f.has_time = true;
    if (!literal('.')) return true;
    const std::size_t start = i_;
    // The first digit counts 100,000 microseconds: ".25" gives 200,000 + 50,000. A seventh digit
    // stays unread and makes the offset step fail, so longer fractions are refused, not cut.
    std::int64_t scale = 100'000;
    while (i_ < t_.size() && digit(t_[i_]) && i_ - start < 6) {
      f.micros += (t_[i_++] - '0') * scale;
      scale /= 10;
    }
    // A point without a digit after it is an error.
    return i_ > start;
  }

  bool offset(Fields& f) {
    // The end of the text counts as success, since the offset is optional.
    if (done()) return true;
    if (!f.has_time) return false;
    const auto o = parse_offset_text(t_.substr(i_));
    if (!o) return false;
    f.has_offset = true;
    f.offset = *o;
    // parse_offset_text accepts only a text that is an offset from end to end, so nothing is left
    // to read.
    i_ = t_.size();
    return true;
  }

 private:
  bool literal(char c) {
    if (i_ >= t_.size() || t_[i_] != c) return false;
    ++i_;
    return true;
  }
  std::optional<unsigned> number(std::size_t min, std::size_t max) {
    const std::size_t start = i_;
    unsigned v = 0;
    while (i_ < t_.size() && digit(t_[i_]) && i_ - start < max) v = v * 10 + static_cast<unsigned>(t_[i_++] - '0');
    // A digit beyond `max` fails the field instead of being left for the next step: "123" is not
    // read as 12 followed by 3.
    if (i_ - start < min || (i_ < t_.size() && digit(t_[i_]))) return std::nullopt;
    return v;
  }
  bool small(unsigned& out) {
    const auto v = number(1, 2);
    if (!v) return false;
    out = *v;
    return true;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

// The whole text as one of the recognised forms.
std::optional<Fields> read_form(std::string_view t) {
  Fields f;
  Reader r(t);
  if (r.date(f)) {
    if (r.done()) return f;
    // After a complete date there is no way back: anything that follows must be a separator and a
    // time.
    if (!r.date_time_separator()) return std::nullopt;
  }
  if (!r.time(f) || !r.offset(f) || !r.done()) return std::nullopt;
  return f;
}

DK kind_of(const Fields& f) {
  if (!f.has_time) return DK::Date;
  if (!f.has_date) return f.has_offset ? DK::TimeTz : DK::Time;
  return f.has_offset ? DK::TimestampTz : DK::Timestamp;
}

// The canonical text of what was read, when it exists and lies in its range.
std::optional<JsonPathDatetime> canonical(const Fields& f) {
  // Builds the text without its offset, checks the range on that text, and appends the offset
  // last, because the timestamp parsers take no offset.
  const DK kind = kind_of(f);
  std::string text;
  if (f.has_date) {
    // The reader accepts any one or two digits, so 2023-02-29 or month 13 is stopped here.
    if (!is_valid_civil_date(f.year, f.month, f.day)) return std::nullopt;
    text = format_pg_date(f.year, f.month, f.day);
  }
  if (f.has_time) {
    if (f.has_date) text += 'T';
    text += format_time_of_day((std::int64_t{f.hour} * 3600 + f.minute * 60 + f.second) * kMicrosPerSecond + f.micros);
  }
  switch (kind) {
    case DK::Date:
      if (!parse_pg_date(text)) return std::nullopt;
      break;
    case DK::Timestamp:
      if (!pg_timestamp_to_micros(text)) return std::nullopt;
      break;
    case DK::TimestampTz:
      // The instant in UTC must be in range as well as the local time, so an offset can push a
      // timestamp near either end out of it.
      if (!timestamp_text_to_utc_micros(text, f.offset)) return std::nullopt;
      break;
    case DK::Time:
    // The reader has already bounded hour, minute and second, so a time of day needs no further
    // check.
    case DK::TimeTz: break;
  }
  if (f.has_offset) text += format_offset_text(f.offset);
  return JsonPathDatetime{kind, std::move(text)};
}

// ---- Steps before the forms ----

// "-0044-03-15" (44 BC) as the astronomical "-43-03-15"; "-0001-..." is year 0.
std::string astronomical_year(std::string_view t) {
  if (t.empty() || t[0] != '-') return std::string(t);
  // Starts after the leading minus to find the dash that ends the year. Text that does not have
  // this shape is returned unchanged and left for the later steps to judge.
  const std::size_t dash = t.find('-', 1);
  if (dash == std::string_view::npos) return std::string(t);
  std::string_view n = t.substr(1, dash - 1);
  if (!n.empty() && n[0] == '+') n.remove_prefix(1);
  if (n.empty()) return std::string(t);
  std::int64_t value = 0;
  for (char c : n) {
    if (!digit(c)) return std::string(t);
    value = value * 10 + (c - '0');
    if (value > 2'147'483'647) return std::string(t);
  }
  // There is no year 0 in the input's count, so each year moves up by one: 1 gives "0000", 2 gives
  // "-1" and 44 gives "-43". The missing zeros do no harm, as the readers accept short years.
  const std::string year = value <= 1 ? fmt::format("{:04}", 1 - value) : fmt::format("-{}", value - 1);
  return year + std::string(t.substr(dash));
}

// Local seconds since 1970 of the date-time a text before a zone abbreviation
// denotes: a date and time, a timestamp of any year in the date range, or a
// time of day (on 0000-01-01).
std::optional<std::int64_t> local_seconds_before_abbreviation(std::string_view p) {
  auto seconds = [](std::int64_t year, unsigned month, unsigned day, std::int64_t of_day) {
    return days_from_civil(year, month, day) * 86'400 + of_day;
  };
  // A text that already has an offset, or has no time, gets no abbreviation: "2024-01-01EST" falls
  // through both readers and yields nothing.
  if (const auto f = read_form(p); f && f->has_time && !f->has_offset) {
    if (f->has_date && !is_valid_civil_date(f->year, f->month, f->day)) return std::nullopt;
    const std::int64_t of_day = std::int64_t{f->hour} * 3600 + f->minute * 60 + f->second;
    return f->has_date ? seconds(f->year, f->month, f->day, of_day) : seconds(0, 1, 1, of_day);
  }
  if (const auto ts = parse_pg_timestamp(p)) {
    // Years too long for read_form arrive here and are moved into the range of the zone rules.
    // Fractions of a second are dropped.
    return seconds(year_for_zone_rules(ts->date.year), ts->date.month, ts->date.day, ts->micros / kMicrosPerSecond);
  }
  return std::nullopt;
}

// The offset a trailing zone abbreviation gives: "12:00:00EST" ends in EST.
std::optional<std::string> replace_abbreviation(const std::string& w) {
  std::size_t start = w.size();
  while (start > 0 && ascii_letter(w[start - 1])) --start;
  // Nothing is replaced when the text has no trailing letters or consists only of letters.
  if (start == w.size() || start == 0) return std::nullopt;
  const auto before = static_cast<unsigned char>(w[start - 1]);
  // The abbreviation must touch the time: "12:00:00 EST" is left as it is, and no later step
  // accepts the letters. A byte from 0x80 up belongs to a non-ASCII character, so the letters
  // after it are not a whole word.
  if (before >= 0x80 || blank(w[start - 1])) return std::nullopt;
  const std::string_view p = std::string_view(w).substr(0, start);
  const std::string_view abbrev = std::string_view(w).substr(start);
  const auto local = local_seconds_before_abbreviation(p);
  if (!local) return std::nullopt;
  // Abbreviations with a fixed offset are tried first; the others name a zone whose offset depends
  // on the date.
  std::optional<std::int32_t> offset = fixed_zone_abbreviation(abbrev);
  if (!offset) {
    const auto zone_name = dynamic_zone_abbreviation(abbrev);
    if (!zone_name) return std::nullopt;
    const auto zone = TimeZone::lookup(*zone_name);
    if (!zone) return std::nullopt;
    // Local time minus the offset in force gives the UTC instant at which the abbreviation is
    // looked up. With a local value of 1,000,000 and an offset of -18,000 the instant is
    // 1,018,000. If the zone has no offset for the abbreviation there, the one in force is used.
    const std::int32_t in_force = zone->offset_at_local_later(*local);
    offset = zone->abbreviation_offset(*local - in_force, abbrev).value_or(in_force);
  }
  return std::string(p) + format_offset_text(*offset);
}

bool all_digits(std::string_view t) {
  // Empty counts as not digits, which makes the offsets "+:30" and "+5:" malformed.
  if (t.empty()) return false;
  for (char c : t) {
    if (!digit(c)) return false;
  }
  return true;
}

// A digit string's value, capped so that any long string stays out of range.
unsigned capped_value(std::string_view digits) {
  unsigned v = 0;
  // The cap is applied after every digit, so the product never exceeds 10,009 and cannot overflow.
  // Once at 1000 the value stays there, while leading zeros cost nothing: "0005" is 5.
  for (char c : digits) v = std::min(v * 10 + static_cast<unsigned>(c - '0'), 1000u);
  return v;
}

// Three outcomes: not found leaves the text as it is, found but not valid rejects the whole input,
// and valid supplies the rewritten text.
struct OffsetScan {
  bool found = false;
  bool valid = false;
  std::string text;
};

// A numeric offset at the end ("+5", "-0:30", " 05:30") in the canonical
// "+HH:MM" form; `valid` false for an offset that is malformed.
OffsetScan normalise_offset(const std::string& w) {
  OffsetScan out;
  std::size_t cut = std::string::npos;  // where the prefix ends
  std::size_t body = 0;                 // where the digits begin
  char sign = '+';
  // Runs from the end down to index 8, the first position after a full "10:00:00".
  for (std::size_t i = w.size(); i-- > 8;) {
    if (w[i] != '+' && w[i] != '-') continue;
    // Requiring a colon to the left keeps the dashes of a date from being taken for a sign, even
    // with a long year: in "+5874897-12-31 10:00:00" both dashes come before the first colon.
    const bool colon_before = w.find(':') < i;
    const bool after_ok = i + 1 < w.size() && w.find_first_not_of("0123456789:", i + 1) == std::string::npos;
    if (colon_before && (digit(w[i - 1]) || w[i - 1] == ' ') && after_ok) {
      cut = i;
      body = i + 1;
      sign = w[i];
      break;
    }
  }
  // Without a sign, digits after the last blank may still be an offset, and `sign` keeps its "+":
  // "10:00:00 05:30" means +05:30.
  if (cut == std::string::npos) {
    std::size_t space = std::string::npos;
    for (std::size_t i = w.size(); i-- > 0;) {
      if (blank(w[i])) {
        space = i;
        break;
      }
    }
    // A colon must come before the blank, otherwise what follows it is the time itself, as in
    // "2024-01-01 10:00:00".
    if (space == std::string::npos || space < 8 || w.find(':') >= space) return out;
    const std::string_view rest = std::string_view(w).substr(space + 1);
    const bool digits_and_colon = !rest.empty() && rest.find_first_not_of("0123456789:") == std::string_view::npos;
    // Two colons make the rest a time of day, not an offset.
    if (!digits_and_colon || std::count(rest.begin(), rest.end(), ':') > 1) return out;
    cut = space;
    body = space + 1;
  }
  out.found = true;
  const std::string_view offset = std::string_view(w).substr(body);
  const std::size_t colon = offset.find(':');
  const std::string_view hours = offset.substr(0, colon);
  const std::string_view minutes = colon == std::string_view::npos ? "0" : offset.substr(colon + 1);
  // Hours stop at 15 here, although parse_offset_text allows 25. Seconds are refused too: in
  // "+05:30:15" the minutes would be "30:15", which is not all digits.
  if (!all_digits(hours) || !all_digits(minutes) || capped_value(hours) > 15 || capped_value(minutes) > 59) {
    return out;
  }
  std::string_view prefix = std::string_view(w).substr(0, cut);
  while (!prefix.empty() && blank(prefix.back())) prefix.remove_suffix(1);
  out.valid = true;
  // Blanks before the offset are gone by now because Reader::offset accepts none: "10:00:00 +5"
  // becomes "10:00:00+05:00".
  out.text = fmt::format("{}{}{:02}:{:02}", prefix, sign, capped_value(hours), capped_value(minutes));
  return out;
}

// Years beyond four digits ("10000-01-01", "+5874897-12-31 10:00:00").
std::optional<JsonPathDatetime> extended_year(std::string_view w) {
  const std::size_t sign = (!w.empty() && (w[0] == '+' || w[0] == '-')) ? 1 : 0;
  const std::size_t dash = w.find('-', sign);
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view year = w.substr(sign, dash - sign);
  // An unsigned year needs five digits, since shorter ones belong to read_form; after a sign one
  // digit is enough.
  if (!all_digits(year) || year.size() < (sign ? 1u : 5u)) return std::nullopt;
  if (w.find_first_of(" T") == std::string_view::npos) {
    const auto d = parse_pg_date(w);
    if (!d) return std::nullopt;
    // Formatting from the numbers drops a plus sign and surplus zeros: "+0012024-01-01" becomes
    // "12024-01-01".
    return JsonPathDatetime{DK::Date, format_pg_date(d->year, d->month, d->day)};
  }
  const auto suffix = find_offset_suffix(w);
  const std::string_view stamp = suffix ? w.substr(0, suffix->at) : w;
  const auto ts = parse_pg_timestamp(stamp);
  if (!ts) return std::nullopt;
  if (suffix) {
    // Dates reach further than timestamps, so a stamp can parse and still fail here: 294277-01-01
    // 00:00:00 is the first moment past the range.
    if (!timestamp_text_to_utc_micros(stamp, suffix->offset)) return std::nullopt;
    return JsonPathDatetime{DK::TimestampTz, format_pg_timestamp(*ts) + std::string(w.substr(suffix->at))};
  }
  if (!pg_timestamp_to_micros(stamp)) return std::nullopt;
  return JsonPathDatetime{DK::Timestamp, format_pg_timestamp(*ts)};
}

// ---- Typed methods ----

JsonPathError not_recognised(ItemMethod::Kind method, std::string_view text) {
  return JsonPathError{K::FormatNotRecognized, method_name(method), std::string(text)};
}

JsonPathError needs_zone(DK from, DK to) {
  return JsonPathError{K::TimeZoneConversion, datetime_sql_name(from), datetime_sql_name(to)};
}

DK target_kind(ItemMethod::Kind method) {
  switch (method) {
    case ItemMethod::Kind::Time: return DK::Time;
    case ItemMethod::Kind::TimeTz: return DK::TimeTz;
    case ItemMethod::Kind::Timestamp: return DK::Timestamp;
    case ItemMethod::Kind::TimestampTz: return DK::TimestampTz;
    // .date() takes this branch, as would any kind outside the five methods, so callers must pass
    // one of those.
    default: return DK::Date;
  }
}

// A timestamptz text in the session zone; none when it does not place.
std::optional<LocalDateTime> zoned_to_session(std::string_view text, const TimeZone& zone) {
  // Goes through UTC: "2024-01-01T10:00:00+05:30" is 04:30:00 UTC, and the session zone's offset
  // at that instant is then added.
  const auto suffix = find_offset_suffix(text);
  if (!suffix) return std::nullopt;
  const auto utc = timestamp_text_to_utc_micros(text.substr(0, suffix->at), suffix->offset);
  if (!utc) return std::nullopt;
  return utc_micros_to_local(*utc, zone);
}

// What a recognised value becomes as the method's kind; none when the kinds do
// not convert or the result leaves its range.
std::expected<std::optional<JsonPathDatetime>, JsonPathError> convert(const JsonPathDatetime& v, DK to,
                                                                      const DatetimeContext& ctx) {
  using Out = std::optional<JsonPathDatetime>;
  // Two kinds of failure leave this function: an error when the conversion needs use_tz, and an
  // empty value otherwise, which typed_datetime_method reports as an unrecognised format.
  const std::string& t = v.text;
  // A timestamptz turned into a timetz is the one pair that uses the session zone without asking
  // for use_tz.
  const bool zone_needed = !(v.kind == DK::TimestampTz && to == DK::TimeTz);
  switch (v.kind) {
    case DK::Date:
      if (to == DK::Timestamp) {
        std::string stamp = t + "T00:00:00";
        if (!pg_timestamp_to_micros(stamp)) return Out{};
        return Out{JsonPathDatetime{to, std::move(stamp)}};
      }
      if (to == DK::TimestampTz) {
        // Tested before any range check, so a missing permission is what gets reported when both
        // would fail.
        if (!ctx.use_tz) return std::unexpected(needs_zone(v.kind, to));
        const auto d = parse_pg_date(t);
        if (!d) return Out{};
        // The offset is the one in force at local midnight of that date, not today's.
        const std::int32_t offset = zone_offset_at_local(*d, 0, ctx.zone);
        std::string stamp = t + "T00:00:00";
        // An eastern offset can move midnight of the earliest date below the minimum instant, and
        // the result is then empty.
        if (!pg_timestamp_to_micros(stamp) || !timestamp_text_to_utc_micros(stamp, offset)) return Out{};
        return Out{JsonPathDatetime{to, stamp + format_offset_text(offset)}};
      }
      return Out{};
    case DK::Time: {
      if (to != DK::TimeTz) return Out{};
      if (!ctx.use_tz) return std::unexpected(needs_zone(v.kind, to));
      const auto nanos = parse_time_of_day(t);
      if (!nanos) return Out{};
      const PgDate on{static_cast<std::int32_t>(ctx.date.year), static_cast<std::uint8_t>(ctx.date.month),
                      static_cast<std::uint8_t>(ctx.date.day)};
      // The clock reading stays as it is; only the zone's offset on the context's date is
      // appended.
      return Out{JsonPathDatetime{to, t + format_offset_text(zone_offset_at_local(on, *nanos / 1000, ctx.zone))}};
    }
    case DK::TimeTz: {
      if (to != DK::Time) return Out{};
      if (!ctx.use_tz) return std::unexpected(needs_zone(v.kind, to));
      const auto suffix = find_offset_suffix(t);
      if (!suffix) return Out{};
      // The offset is cut off without shifting the time: "10:00:00+05:30" becomes "10:00:00".
      return Out{JsonPathDatetime{to, t.substr(0, suffix->at)}};
    }
    case DK::Timestamp: {
      // Canonical timestamps hold exactly one "T", so the date and the time can be cut out as
      // text. The date needs no new check because the timestamp range lies inside the date range.
      const std::size_t cut = t.find('T');
      if (to == DK::Date) return Out{JsonPathDatetime{to, t.substr(0, cut)}};
      if (to == DK::Time) return Out{JsonPathDatetime{to, t.substr(cut + 1)}};
      if (to != DK::TimestampTz) return Out{};
      if (!ctx.use_tz) return std::unexpected(needs_zone(v.kind, to));
      const auto ts = parse_pg_timestamp(t);
      // Checks that the instant fits in UTC as well; the same zone lookup then supplies the offset
      // for the text.
      if (!ts || !local_timestamp_to_utc_micros(t, ctx.zone)) return Out{};
      return Out{JsonPathDatetime{to, t + format_offset_text(zone_offset_at_local(ts->date, ts->micros, ctx.zone))}};
    }
    case DK::TimestampTz: {
      if (zone_needed && !ctx.use_tz) return std::unexpected(needs_zone(v.kind, to));
      const auto local = zoned_to_session(t, ctx.zone);
      if (!local) return Out{};
      const PgDate& d = local->local.date;
      switch (to) {
        case DK::Date: {
          const std::string date = format_pg_date(d.year, d.month, d.day);
          // The shift into a western zone can carry the earliest instant to the day before the
          // range starts, so the local date is checked again.
          if (!parse_pg_date(date)) return Out{};
          return Out{JsonPathDatetime{to, date}};
        }
        case DK::Time: return Out{JsonPathDatetime{to, format_time_of_day(local->local.micros)}};
        case DK::TimeTz:
          return Out{JsonPathDatetime{to, format_time_of_day(local->local.micros) + format_offset_text(local->offset)}};
        case DK::Timestamp: {
          std::string stamp = format_pg_timestamp(local->local);
          // The instant is in range, but its local time in the session zone may not be.
          if (!pg_timestamp_to_micros(stamp)) return Out{};
          return Out{JsonPathDatetime{to, std::move(stamp)}};
        }
        // typed_datetime_method does not call convert when the kinds already agree, so the value
        // is simply returned.
        case DK::TimestampTz: return Out{v};
      }
      return Out{};
    }
  }
  return Out{};
}

}  // namespace datetime_recognition

// Rewrites the trimmed text in steps and then reads it: first the year of a negative date, then a
// zone abbreviation or, failing that, a numeric offset. "2024-1-5 9:05:00 +5" becomes "2024-1-5
// 9:05:00+05:00" and ends as the timestamptz "2024-01-05T09:05:00+05:00". The error quotes the
// trimmed input, not the rewritten text.
DatetimeResult recognize_iso_datetime(std::string_view input) {
  namespace r = datetime_recognition;
  const std::string_view trimmed = trim_unicode_space(input);
  const auto failure = [&] {
    return std::unexpected(
        JsonPathError{JsonPathError::Kind::DatetimeFormatNotRecognized, fmt::format("\"{}\"", trimmed)});
  };
  std::string w = r::astronomical_year(trimmed);
  if (auto zoned = r::replace_abbreviation(w)) {
    // An offset that came from an abbreviation skips normalise_offset, so the limit of 15 hours
    // and the ban on seconds do not apply to it.
    w = std::move(*zoned);
  } else {
    r::OffsetScan scan = r::normalise_offset(w);
    // Failing at once matters: read_form would accept "10:00:00+16:00", because its own offset
    // limit is wider.
    if (scan.found && !scan.valid) return failure();
    if (scan.found) w = std::move(scan.text);
  }
  if (const auto fields = r::read_form(w)) {
    if (auto value = r::canonical(*fields)) return std::move(*value);
  }
  // Also reached when read_form matched but canonical refused the value.
  if (auto value = r::extended_year(w)) return std::move(*value);
  return failure();
}

DatetimeResult typed_datetime_method(std::string_view text, ItemMethod::Kind method,
                                     std::optional<std::int64_t> precision, const DatetimeContext& ctx) {
  namespace r = datetime_recognition;
  std::optional<int> digits;
  if (precision) {
    // Decided before the text is read, so a precision beyond 32 bits is reported even for a text
    // that would not be recognised.
    if (*precision < INT32_MIN || *precision > INT32_MAX) {
      return std::unexpected(JsonPathError{JsonPathError::Kind::TimePrecisionOutOfRange, method_name(method)});
    }
    // Smaller excesses are clamped, not refused: -1 acts as 0 and 9 acts as 6.
    digits = static_cast<int>(std::clamp<std::int64_t>(*precision, 0, 6));
  }
  const auto recognised = recognize_iso_datetime(text);
  // Replaces the general error with one that names the method and quotes the text as given,
  // untrimmed.
  if (!recognised) return std::unexpected(r::not_recognised(method, text));
  const DatetimeKind to = r::target_kind(method);
  JsonPathDatetime value = *recognised;
  if (value.kind != to) {
    auto converted = r::convert(value, to, ctx);
    if (!converted) return std::unexpected(converted.error());
    if (!*converted) return std::unexpected(r::not_recognised(method, text));
    value = std::move(**converted);
  }
  // Rounding comes last and works on the converted value, so a zone offset is chosen from the
  // unrounded time.
  if (digits) return apply_datetime_precision(value, *digits);
  return value;
}

}  // namespace orvanta::sql::jsonpath
