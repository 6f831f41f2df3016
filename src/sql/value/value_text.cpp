// Display text, CAST-to-TEXT text and the date/time texts.
#include "sql/value/value_text.h"

#include <fmt/core.h>

#include <cstdlib>
#include <iterator>

#include "common/hex_text.h"
#include "sql/value/real_text.h"
#include "sql/value/value_extensions.h"

namespace orvanta::sql {

namespace {

// A tsvector payload shorter than this is rejected before its lexemes are read.
constexpr std::size_t kTsvectorHeaderSize = 5;  // configuration byte + u32 lexeme count

// The format string is checked against the argument types at compile time, and the text is
// appended straight to `out` with no temporary string.
template <class... Args>
void put(std::string& out, fmt::format_string<Args...> f, Args&&... args) {
  fmt::format_to(std::back_inserter(out), f, std::forward<Args>(args)...);
}

// hours:minutes:seconds[.ffffff] of a non-negative count; hours are not limited
// to 24.
void append_clock(std::string& out, std::uint64_t t) {
  // Each remainder is taken from the full count: 3,723,500,000 gives 1 hour, then 123,500,000 /
  // 60,000,000 = 2 minutes, then 3,500,000 / 1,000,000 = 3 seconds and a fraction of 500,000, so
  // 01:02:03.500000.
  const std::uint64_t hours = t / kMicrosPerHour;
  const std::uint64_t minutes = (t % kMicrosPerHour) / kMicrosPerMinute;
  const std::uint64_t seconds = (t % kMicrosPerMinute) / kMicrosPerSecond;
  const std::uint64_t fraction = t % kMicrosPerSecond;
  put(out, "{:02}:{:02}:{:02}", hours, minutes, seconds);
  // The fraction is zero-padded to six digits, so 500 microseconds print as .000500; whole seconds
  // print no fraction.
  if (fraction != 0) put(out, ".{:06}", fraction);
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (eras of 146,097 days
// counted from 0000-03-01).
Civil display_civil_date(std::int64_t d) {
  // The shift makes day 0 fall on 0000-03-01. Years then begin in March, which puts the leap day
  // last and keeps it out of the month arithmetic.
  const std::int64_t z = d + 719'468;
  // Division truncates toward zero, so a negative z is lowered first to round down: z = -1 gives
  // era -1 and day 146,096 of that era, never a negative day.
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const auto doe = static_cast<unsigned>(z - era * 146'097);
  // Takes out the leap days passed so far so that a plain division by 365 gives the year of the
  // era, 0 to 399. The last term keeps day 146,096 in year 399 instead of 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March: 0 is March, 9 December, 10 January. Day 0 of the epoch has
  // day-of-year 306, so mp = 1532 / 153 = 10, month 1, day 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year but belong to the next calendar year, hence
  // the extra 1.
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// Minus one is singular too: "-1 day", but "-2 days" and "0 days".
const char* plural(std::int64_t n) { return (n == 1 || n == -1) ? "" : "s"; }

void append_quoted_element(std::string& out, std::string_view text) {
  out += '"';
  // Backslashes are doubled before quotes are escaped; the other order would double the
  // backslashes that the quote step adds.
  out += quote_text(quote_text(text, '\\', "\\\\"), '"', "\\\"");
  out += '"';
}

void append_blob_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  append_lower_hex(out, bytes);
}

// Declared ahead because arrays and their elements render each other recursively.
void append_display(std::string& out, const Value& v);

void append_array_display(std::string& out, const std::vector<Value>& elements) {
  out += '{';
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i != 0) out += ',';
    // Quoting TEXT keeps commas and braces inside an element apart from the array's own, and the
    // string "NULL" apart from a null element, which prints bare.
    if (elements[i].is(TypeTag::Text)) {
      append_quoted_element(out, elements[i].as_text());
    } else {
      append_display(out, elements[i]);
    }
  }
  out += '}';
}

void append_display(std::string& out, const Value& v) {
  switch (v.tag()) {
    case TypeTag::Null: out += "NULL"; return;
    case TypeTag::Integer: put(out, "{}", v.as_integer()); return;
    case TypeTag::Real: append_real_text(out, v.as_real()); return;
    case TypeTag::Text: out += v.as_text(); return;
    case TypeTag::Json: out += v.as_json(); return;
    case TypeTag::Blob:
      out += "X'";
      append_blob_hex(out, v.as_blob());
      out += '\'';
      return;
    case TypeTag::Boolean: out += v.as_boolean() ? "TRUE" : "FALSE"; return;
    case TypeTag::Time: out += format_time(v.as_time()); return;
    case TypeTag::Date: out += format_date(v.as_date()); return;
    case TypeTag::Timestamp: out += format_timestamp(v.as_timestamp()); return;
    case TypeTag::Interval: {
      const Interval& iv = v.as_interval();
      out += format_interval(iv.months, iv.days, iv.micros);
      return;
    }
    // Display has no way to return an error, so a payload that fails to render becomes a marker
    // text. Callers that need the error use cast_value_to_text or value_to_text.
    case TypeTag::Jsonb: {
      auto text = format_jsonb(v.shared_bytes());
      out += text ? *text : "<invalid jsonb>";
      return;
    }
    case TypeTag::TsVector: {
      auto text = format_tsvector(v.shared_bytes(), nullptr);
      out += text ? *text : "<invalid tsvector>";
      return;
    }
    case TypeTag::TsQuery: out += ext::tsquery_to_text(v.shared_bytes()); return;
    case TypeTag::Array: append_array_display(out, v.as_array()); return;
    case TypeTag::Vector: {
      out += '[';
      const auto& elements = v.as_vector();
      for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i != 0) out += ',';
        append_float32_text(out, elements[i]);
      }
      out += ']';
      return;
    }
  }
}

}  // namespace

void Value::fmt_display(std::string& out) const { append_display(out, *this); }

std::string Value::to_display() const {
  std::string out;
  fmt_display(out);
  return out;
}

std::string format_time(std::int64_t micros) {
  if (micros == kTimeEndOfDay) return "24:00:00";
  std::string out;
  // Stored TIMEs lie in 0 .. 24:00:00; a negative count is shown by magnitude
  // with a sign rather than as a wrapped huge number.
  if (micros < 0) out += '-';
  // The magnitude is negated in unsigned arithmetic because negating the smallest int64 as a
  // signed value would overflow.
  append_clock(out, micros < 0 ? 0 - static_cast<std::uint64_t>(micros)
                               : static_cast<std::uint64_t>(micros));
  return out;
}

std::string format_date(std::int32_t days) {
  // The infinities are reserved day counts, so they must be caught before the calendar conversion
  // turns them into ordinary dates.
  if (days == kDateInfinity) return "infinity";
  if (days == kDateNegInfinity) return "-infinity";
  const Civil c = display_civil_date(days);
  if (c.year >= 1) return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
  // There is no year 0 in the text: year 0 prints as 0001 BC and year -1 as 0002 BC.
  return fmt::format("{:04}-{:02}-{:02} BC", 1 - c.year, c.month, c.day);
}

std::string format_timestamp(std::int64_t micros) {
  if (micros == kTimestampNegInfinity) return "-infinity";
  if (micros == kTimestampInfinity) return "infinity";
  std::int64_t days = micros / kMicrosPerDay;
  std::int64_t rest = micros % kMicrosPerDay;
  // Rounds the day down for times before 1970: -1 gives day 0 and rest -1, corrected to day -1 and
  // 23:59:59.999999, so 1969-12-31.
  if (rest < 0) {
    rest += kMicrosPerDay;
    --days;
  }
  // |days| < 2^31 for every 64-bit count, so the narrowing is exact.
  std::string date = format_date(static_cast<std::int32_t>(days));
  const std::string time = format_time(rest);
  constexpr std::string_view kBc = " BC";
  // The era mark that format_date put after the day is moved behind the time of day.
  if (date.size() >= kBc.size() && std::string_view(date).substr(date.size() - kBc.size()) == kBc) {
    date.resize(date.size() - kBc.size());
    return date + " " + time + " BC";
  }
  return date + " " + time;
}

std::string format_interval(std::int32_t months, std::int32_t days, std::int64_t micros) {
  // Zero parts are skipped below, so an all-zero interval would otherwise give an empty string.
  if (months == 0 && days == 0 && micros == 0) return "00:00:00";
  std::string out;
  auto sep = [&out] {
    if (!out.empty()) out += ' ';
  };
  if (months != 0) {
    // Quotient and remainder both keep the sign of months: 14 gives "1 year 2 mons" and -14 gives
    // "-1 year -2 mons".
    const std::int32_t years = months / 12;
    const std::int32_t rest = months % 12;
    if (months >= 12 || months <= -12) {
      put(out, "{} year{}", years, plural(years));
    }
    if (rest != 0) {
      sep();
      put(out, "{} mon{}", rest, plural(rest));
    }
  }
  if (days != 0) {
    sep();
    put(out, "{} day{}", days, plural(days));
  }
  if (micros != 0) {
    sep();
    // This sign covers the clock part only; years, months and days carry their own.
    if (micros < 0) out += '-';
    append_clock(out, micros < 0 ? 0 - static_cast<std::uint64_t>(micros)
                                 : static_cast<std::uint64_t>(micros));
  }
  return out;
}

Result<std::string, SqlError> format_jsonb(std::span<const std::uint8_t> jsonb) {
  return ext::jsonb_to_text(jsonb, nullptr);
}

Result<std::string, SqlError> format_tsvector(std::span<const std::uint8_t> tsvector,
                                              const CancelFlag* cancel) {
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  if (tsvector.empty()) return std::unexpected(invalid_value("empty tsvector"));
  if (tsvector.size() < kTsvectorHeaderSize) {
    return std::unexpected(invalid_value("truncated tsvector header"));
  }
  std::string out;
  ORV_CHECK(ext::append_tsvector_lexemes(tsvector, cancel, out));
  return out;
}

// Unlike the display form, a nested payload that cannot be rendered fails the whole array.
Result<std::string, SqlError> format_array(std::span<const Value> elements,
                                           const CancelFlag* cancel) {
  std::string out = "{";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i != 0) out += ',';
    if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
    const Value& e = elements[i];
    switch (e.tag()) {
      case TypeTag::Text: append_quoted_element(out, e.as_text()); break;
      case TypeTag::Array: out += ORV_TRY(format_array(e.as_array(), cancel)); break;
      case TypeTag::Jsonb:
      case TypeTag::TsVector:
      case TypeTag::TsQuery: out += ORV_TRY(value_to_text(e, cancel)); break;
      // Scalars keep their display form inside an array: a null element is NULL and a blob is
      // X'..', while cast_value_to_text gives an empty string and bare hex for them.
      default: append_display(out, e); break;
    }
  }
  out += '}';
  return out;
}

Result<std::string, SqlError> cast_value_to_text(const Value& v) {
  switch (v.tag()) {
    case TypeTag::Null: return std::string();
    case TypeTag::Blob: {
      std::string out;
      append_blob_hex(out, v.as_blob());
      return out;
    }
    case TypeTag::Jsonb: return format_jsonb(v.shared_bytes());
    case TypeTag::TsVector: return format_tsvector(v.shared_bytes(), nullptr);
    case TypeTag::TsQuery: return ext::format_tsquery(v.shared_bytes(), nullptr);
    case TypeTag::Array: return format_array(v.as_array(), nullptr);
    default: return v.to_display();
  }
}

// Only the types listed here take the cancel flag; the rest are rendered without polling it.
Result<std::string, SqlError> value_to_text(const Value& v, const CancelFlag* cancel) {
  switch (v.tag()) {
    case TypeTag::Jsonb: return ext::jsonb_to_text(v.shared_bytes(), cancel);
    case TypeTag::TsVector: return format_tsvector(v.shared_bytes(), cancel);
    case TypeTag::TsQuery: return ext::format_tsquery(v.shared_bytes(), cancel);
    case TypeTag::Array: return format_array(v.as_array(), cancel);
    default: return cast_value_to_text(v);
  }
}

// The array type fits a two-character literal and its terminator, and only the two characters are
// copied.
std::string quote_text(std::string_view text, char c, const char (&replacement)[3]) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == c) {
      out += replacement[0];
      out += replacement[1];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string i64_to_text(std::int64_t v) { return fmt::format("{}", v); }

}  // namespace orvanta::sql
