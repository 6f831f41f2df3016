// INTERVAL literal parser: unit words and ISO 8601 durations.
#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "sql/value/literal_parse.h"
#include "sql/value/value_cast.h"

namespace orvanta::sql {

namespace {


// Turns INTERVAL text into an Interval of months, days and microseconds. parse_interval trims the
// input and picks the grammar by its first characters: "P" or "-P" leads to parse_iso_duration,
// other text to parse_unit_words. Both read amounts through parse_interval_number as a whole part
// and a fraction, and add them into an Accumulator that keeps years, months, days and microseconds
// apart, so days are never folded into hours. A sign or "ago" that covers the whole literal is
// applied after the last unit, and finish then merges years into months.
SqlError interval_error(std::string text) { return SqlError::InvalidIntervalLiteral{std::move(text)}; }

bool interval_is_digit(char c) { return c >= '0' && c <= '9'; }
// True for an empty view as well, which lets an absent fraction pass; callers that need at least
// one digit test for emptiness themselves.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!interval_is_digit(c)) return false;
  }
  return true;
}

// Round to the nearest integer with an exact half toward zero.
double round_half_toward_zero(double x) {
  const double r = std::round(x);  // half away from zero
  // 2.5 gives 2 and -2.5 gives -2, while 2.6 keeps the rounded 3.
  if (std::fabs(x - std::trunc(x)) == 0.5) return std::trunc(x);
  return r;
}

// The four accumulators of both grammars; every step is overflow-checked and
// reports failure by returning false.
struct Accumulator {
  std::int32_t years = 0, months = 0, days = 0;
  std::int64_t micros = 0;

  // The range of n is tested while it is still 64 bits wide, because the narrowing cast would turn
  // 4294967297 into 1. acc is written only on success.
  static bool add32(std::int32_t& acc, std::int64_t n) {
    std::int32_t v;
    if (n < INT32_MIN || n > INT32_MAX) return false;
    if (__builtin_add_overflow(acc, static_cast<std::int32_t>(n), &v)) return false;
    acc = v;
    return true;
  }
  bool add_micros(std::int64_t n) { return !__builtin_add_overflow(micros, n, &micros); }
  bool add_micros_scaled(std::int64_t n, std::int64_t unit) {
    std::int64_t v;
    return !__builtin_mul_overflow(n, unit, &v) && add_micros(v);
  }
  // A fraction of `unit` microseconds, rounded (exact halves toward zero).
  bool add_fraction_micros(double f, double unit) {
    const double v = round_half_toward_zero(f * unit);
    // Casting a double outside the int64 range is undefined, so the range is tested first. The
    // upper bound is 2^63 itself and therefore excluded, and the negated condition also refuses
    // NaN.
    if (!(v >= -9.2233720368547758e18 && v < 9.2233720368547758e18)) return false;
    return add_micros(static_cast<std::int64_t>(v));
  }
  // A fraction of `per` days: whole days to days, the rest to micros.
  bool add_fraction_days(double f, double per) {
    // For 0.25 of a week the total is 1.75: one day goes to days and 0.75 day, 64,800,000,000
    // microseconds, to micros. Both parts keep the sign of f.
    const double total = f * per;
    const double whole = std::trunc(total);
    return add32(days, static_cast<std::int64_t>(whole)) &&
           add_fraction_micros(total - whole, static_cast<double>(kMicrosPerDay));
  }
  // The fraction becomes whole months, never days: 1.3 years adds 1 year and, from 3.6, 4 months.
  // In the default rounding mode nearbyint takes exact halves to even, so 0.125 year (1.5 months)
  // adds 2.
  bool add_years(const IntervalNumber& n) {
    if (n.whole < INT32_MIN || n.whole > INT32_MAX) return false;
    return add32(years, n.whole) && add32(months, static_cast<std::int64_t>(std::nearbyint(n.fraction * 12)));
  }
  // Only the fraction treats a month as 30 days: 1.5 months is 1 month and 15 days.
  bool add_months(const IntervalNumber& n) {
    if (n.whole < INT32_MIN || n.whole > INT32_MAX) return false;
    return add32(months, n.whole) && add_fraction_days(n.fraction, 30);
  }
  bool add_weeks(const IntervalNumber& n) {
    std::int64_t d;
    // The product is formed in 64 bits, so a count that passes here can still be refused by add32:
    // 400,000,000 weeks are 2,800,000,000 days.
    if (n.whole < INT32_MIN || n.whole > INT32_MAX || __builtin_mul_overflow(n.whole, 7, &d)) return false;
    return add32(days, d) && add_fraction_days(n.fraction, 7);
  }
  bool add_days(const IntervalNumber& n) {
    if (n.whole < INT32_MIN || n.whole > INT32_MAX) return false;
    return add32(days, n.whole) && add_fraction_micros(n.fraction, static_cast<double>(kMicrosPerDay));
  }
  // The whole part is multiplied as an integer and stays exact; only the fraction goes through
  // double. 1.5 hours adds 3,600,000,000 and then 1,800,000,000.
  bool add_unit(const IntervalNumber& n, std::int64_t unit) {
    return add_micros_scaled(n.whole, unit) && add_fraction_micros(n.fraction, static_cast<double>(unit));
  }
  bool negate() {
    // The minimum of a signed type has no positive counterpart, so all four fields are tested
    // before the first one changes.
    if (years == INT32_MIN || months == INT32_MIN || days == INT32_MIN || micros == INT64_MIN) return false;
    years = -years;
    months = -months;
    days = -days;
    micros = -micros;
    return true;
  }
  std::optional<Interval> finish() const {
    std::int32_t m;
    // Years and months can each fit and still fail together: 178,956,970 years are 2,147,483,640
    // months, which leaves room for 7 more.
    if (__builtin_mul_overflow(years, 12, &m) || __builtin_add_overflow(m, months, &m)) return std::nullopt;
    return Interval{m, days, micros};
  }
};

// Requires text that starts with "P" or "-P", as parse_interval ensures. "P1Y2M10DT2H30M" yields
// 14 months, 10 days and 9,000,000,000 microseconds. Letters are matched in upper case only.
Result<Interval, SqlError> parse_iso_duration(std::string_view text) {
  const bool negative = text.front() == '-';
  const std::string_view body = text.substr(negative ? 2 : 1);
  const auto out_of_range = [&] {
    return std::unexpected(interval_error(fmt::format("field value out of range: {}", body)));
  };
  Accumulator acc;
  std::string pending;
  bool in_time = false;
  for (char c : body) {
    // The marker changes how later letters are read: "M" means months before it and minutes after
    // it.
    if (c == 'T') {
      in_time = true;
      continue;
    }
    // Characters are only collected here; parse_interval_number judges them when the unit letter
    // arrives, so "1-2" is refused there.
    if (interval_is_digit(c) || c == '-' || c == '.') {
      pending += c;
      continue;
    }
    if (pending.empty()) {
      return std::unexpected(interval_error(fmt::format("expected number before '{}'", c)));
    }
    const IntervalNumber n = ORV_TRY(parse_interval_number(pending));
    pending.clear();
    bool ok;
    if (!in_time && c == 'Y') {
      ok = acc.add_years(n);
    } else if (!in_time && c == 'M') {
      ok = acc.add_months(n);
    } else if (!in_time && c == 'W') {
      ok = acc.add_weeks(n);
    } else if (!in_time && c == 'D') {
      ok = acc.add_days(n);
    } else if (in_time && c == 'H') {
      ok = acc.add_unit(n, kMicrosPerHour);
    } else if (in_time && c == 'M') {
      ok = acc.add_unit(n, kMicrosPerMinute);
    } else if (in_time && c == 'S') {
      ok = acc.add_unit(n, kMicrosPerSecond);
    } else {
      return std::unexpected(
          interval_error(fmt::format("unknown unit '{}' (in_time={})", c, in_time ? "true" : "false")));
    }
    if (!ok) return out_of_range();
  }
  if (!pending.empty()) {
    return std::unexpected(interval_error(fmt::format("trailing number without unit: {}", pending)));
  }
  // The leading sign flips the finished sums, so "-P-1D" is plus one day.
  if (negative && !acc.negate()) return out_of_range();
  const auto iv = acc.finish();
  if (!iv) return out_of_range();
  return *iv;
}

// [+|-]H:MM[:SS[.F]] to signed microseconds.
Result<std::int64_t, SqlError> clock_field(std::string_view token) {
  const auto invalid = [&] {
    return std::unexpected(interval_error(fmt::format("invalid time field: {}", token)));
  };
  const auto out_of_range = [&] {
    return std::unexpected(interval_error(fmt::format("field value out of range: {}", token)));
  };
  // The sign is set aside and the magnitude is built from nonnegative parts. "-1:30:15.25" reaches
  // 5,415,250,000 and is negated at the end.
  std::string_view rest = token;
  const bool negative = !rest.empty() && rest.front() == '-';
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) rest.remove_prefix(1);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t colon = rest.find(':', start);
    parts.push_back(rest.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() < 2 || parts.size() > 3) return invalid();
  // Without a seconds part "0" stands in, so "1:30" passes through the same checks as "1:30:00".
  std::string_view sec = parts.size() == 3 ? parts[2] : "0";
  std::string_view frac;
  if (const std::size_t dot = sec.find('.'); dot != std::string_view::npos) {
    frac = sec.substr(dot + 1);
    sec = sec.substr(0, dot);
  }
  for (std::string_view p : {parts[0], parts[1], sec}) {
    // all_digits accepts an empty view, so the explicit test is what refuses "1:" and ":30".
    if (p.empty() || !all_digits(p)) return invalid();
  }
  if (!all_digits(frac)) return invalid();
  std::int64_t h = 0, m = 0, s = 0;
  for (char c : parts[0]) {
    // Hours have no upper limit of their own; they only have to fit in 64 bits, here and again as
    // microseconds below.
    if (__builtin_mul_overflow(h, 10, &h) || __builtin_add_overflow(h, c - '0', &h)) return out_of_range();
  }
  // Saturating reads: any value above 60 is out of range anyway.
  for (char c : parts[1]) m = std::min<std::int64_t>(m * 10 + (c - '0'), 1000);
  for (char c : sec) s = std::min<std::int64_t>(s * 10 + (c - '0'), 1000);
  // Second 60 is accepted and carries over by plain addition: "0:00:60" is 60,000,000
  // microseconds.
  if (m > 59 || s > 60) return out_of_range();
  std::int64_t micros;
  if (__builtin_mul_overflow(h, kMicrosPerHour, &micros) ||
      __builtin_add_overflow(micros, m * kMicrosPerMinute + s * kMicrosPerSecond, &micros)) {
    return out_of_range();
  }
  if (!frac.empty()) {
    const double f = std::strtod(fmt::format("0.{}", frac).c_str(), nullptr);
    if (__builtin_add_overflow(micros, static_cast<std::int64_t>(std::nearbyint(f * 1e6)), &micros)) {
      return out_of_range();
    }
  }
  // micros is never negative at this point, so the negation cannot overflow.
  return negative ? -micros : micros;
}

// Bytes of Unicode white space at the start of `s`, which must not end in
// white space (the callers pass suffixes of a trimmed text).
std::size_t leading_space(std::string_view s) { return s.size() - trim_unicode_space(s).size(); }

// Tokens of a trimmed text split at runs of Unicode white space.
std::vector<std::string_view> split_tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    // The text is trimmed and i is always moved past white space, so s[i] begins a token and the
    // scan can start one byte later. The tokens are views into s and must not outlive its storage.
    std::size_t j = i + 1;
    while (j < s.size() && leading_space(s.substr(j)) == 0) ++j;
    out.push_back(s.substr(i, j - i));
    i = j < s.size() ? j + leading_space(s.substr(j)) : j;
  }
  return out;
}

Result<Interval, SqlError> parse_unit_words(std::string_view text) {
  // The lower-cased copy owns the bytes that body and the tokens point into. Error messages
  // therefore quote the text in lower case.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view body = lower;
  if (body.starts_with('@')) body = trim_unicode_space(body.substr(1));
  bool ago = false;
  // The suffix is removed before tokenizing; otherwise "ago" would be read as an amount.
  if (body.size() >= 4 && body.ends_with(" ago")) {
    body = trim_unicode_space(body.substr(0, body.size() - 4));
    ago = true;
  }
  const auto out_of_range = [&] {
    return std::unexpected(interval_error(fmt::format("field value out of range: {}", body)));
  };
  const std::vector<std::string_view> tokens = split_tokens(body);
  Accumulator acc;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view token = tokens[i];
    // A clock token carries its own units and takes no word after it, so "1 day 2:30" is complete.
    if (token.find(':') != std::string_view::npos) {
      const std::int64_t micros = ORV_TRY(clock_field(token));
      if (!acc.add_micros(micros)) return out_of_range();
      continue;
    }
    const IntervalNumber n = ORV_TRY(parse_interval_number(token));
    if (i + 1 == tokens.size()) {
      return std::unexpected(interval_error(fmt::format("missing unit after '{}'", token)));
    }
    // Advancing i here consumes the unit together with its number. Trailing commas are dropped so
    // that "1 year, 2 months" matches.
    std::string_view unit = tokens[++i];
    while (unit.ends_with(',')) unit.remove_suffix(1);
    bool ok;
    if (unit == "y" || unit == "yr" || unit == "yrs" || unit == "year" || unit == "years") {
      ok = acc.add_years(n);
    } else if (unit == "mon" || unit == "mons" || unit == "month" || unit == "months") {
      ok = acc.add_months(n);
    } else if (unit == "w" || unit == "week" || unit == "weeks") {
      ok = acc.add_weeks(n);
    } else if (unit == "d" || unit == "day" || unit == "days") {
      ok = acc.add_days(n);
    } else if (unit == "h" || unit == "hr" || unit == "hrs" || unit == "hour" || unit == "hours") {
      ok = acc.add_unit(n, kMicrosPerHour);
    } else if (unit == "m" || unit == "min" || unit == "mins" || unit == "minute" || unit == "minutes") {
      // A bare "m" means minutes here; months need at least "mon".
      ok = acc.add_unit(n, kMicrosPerMinute);
    } else if (unit == "s" || unit == "sec" || unit == "secs" || unit == "second" || unit == "seconds") {
      ok = acc.add_unit(n, kMicrosPerSecond);
    } else if (unit == "ms" || unit == "millisecond" || unit == "milliseconds") {
      ok = acc.add_unit(n, 1'000);
    } else if (unit == "us" || unit == "microsecond" || unit == "microseconds") {
      ok = acc.add_unit(n, 1);
    } else {
      return std::unexpected(interval_error(fmt::format("unknown unit: {}", unit)));
    }
    if (!ok) return out_of_range();
  }
  // "ago" reverses every term, including negative ones: "1 day -2 hours ago" is minus 1 day plus 2
  // hours.
  if (ago && !acc.negate()) return out_of_range();
  const auto iv = acc.finish();
  if (!iv) return out_of_range();
  return *iv;
}

}  // namespace

// Reads an optional sign, digits and an optional fraction. Both results carry the sign, so "-1.5"
// gives whole -1 and fraction -0.5, and "-.5" keeps its sign although whole is 0. "5." is
// accepted, "." is not.
Result<IntervalNumber, SqlError> parse_interval_number(std::string_view token) {
  const auto invalid = [&] {
    return std::unexpected(interval_error(fmt::format("invalid number: {}", token)));
  };
  std::string_view rest = token;
  const bool negative = !rest.empty() && rest.front() == '-';
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) rest.remove_prefix(1);
  const std::size_t dot = rest.find('.');
  const std::string_view whole = rest.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  if ((whole.empty() && frac.empty()) || !all_digits(whole) || !all_digits(frac)) return invalid();
  IntervalNumber n;
  for (char c : whole) {
    // Digits of a negative number are subtracted as they are read, so the smallest 64-bit value
    // can be reached without first forming its positive counterpart, which does not fit.
    if (__builtin_mul_overflow(n.whole, 10, &n.whole) ||
        __builtin_add_overflow(n.whole, negative ? -(c - '0') : (c - '0'), &n.whole)) {
      return std::unexpected(interval_error(fmt::format("field value out of range: {}", token)));
    }
  }
  if (!frac.empty()) {
    n.fraction = std::strtod(fmt::format("0.{}", frac).c_str(), nullptr);
    if (negative) n.fraction = -n.fraction;
  }
  return n;
}

Result<Interval, SqlError> parse_interval(std::string_view input) {
  const std::string_view text = trim_unicode_space(input);
  if (text.empty()) return std::unexpected(interval_error("empty interval"));
  // Only an upper-case "P" selects the ISO form. Text such as "-1 day" also starts with a minus,
  // hence the test for both characters.
  if (text.front() == 'P' || (text.size() >= 2 && text.starts_with("-P"))) return parse_iso_duration(text);
  return parse_unit_words(text);
}

}  // namespace orvanta::sql
