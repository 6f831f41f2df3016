/*
 * Reads date and time text into civil fields in two independent ways. read_pattern walks a pattern
 * and a Cursor over the text in step, tolerates extra white space and one-digit fields, and
 * reports why it stopped. read_iso_datetime takes fixed-width ISO text with an optional offset and
 * bracketed annotations, and answers with a result or none. Both must consume the whole text, and
 * both leave zone rules and year limits to their callers.
 */
#include "sql/datetime/datetime_pattern.h"

namespace orvanta::sql {

namespace {

constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTrailing = "trailing input";

bool is_pattern_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool at_end() const { return pos_ >= s_.size(); }
  // The NUL returned at the end can also be a real character of the text, which is why take tests
  // at_end as well.
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  void skip_space() {
    while (!at_end() && is_pattern_space(s_[pos_])) ++pos_;
  }
  // Up to `max` (at least `min`) digits as a number.
  Result<std::int64_t, std::string> digits(std::size_t min, std::size_t max) {
    std::size_t n = 0;
    std::int64_t v = 0;
    // Stops at max even if more digits follow; the rest is left for the next step of the pattern.
    // The calls below ask for at most 9 digits, so v cannot overflow.
    while (n < max && !at_end() && is_digit(s_[pos_])) {
      v = v * 10 + (s_[pos_] - '0');
      ++pos_;
      ++n;
    }
    if (n < min) return std::unexpected(std::string(at_end() ? kTooShort : kInvalid));
    return v;
  }
  bool take(char c) {
    if (peek() != c || at_end()) return false;
    ++pos_;
    return true;
  }
  std::size_t pos() const { return pos_; }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

Result<std::int64_t, std::string> field(Cursor& c, std::int64_t lo, std::int64_t hi) {
  c.skip_space();
  const std::int64_t v = ORV_TRY(c.digits(1, 2));
  if (v < lo || v > hi) return std::unexpected(std::string(kOutOfRange));
  return v;
}

}  // namespace

Result<PatternRead, std::string> read_pattern(std::string_view text, std::string_view pattern,
                                              bool check_date) {
  PatternRead out;
  CivilDateTime& dt = out.dt;
  Cursor c(text);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char p = pattern[i];
    // A space in the pattern matches any run of white space, including none.
    if (p == ' ') {
      c.skip_space();
      continue;
    }
    if (p != '%') {
      if (!c.take(p)) return std::unexpected(std::string(c.at_end() ? kTooShort : kInvalid));
      continue;
    }
    // Each '%' in a pattern must be followed by its letter, since the index is not checked here.
    const char conversion = pattern[++i];
    switch (conversion) {
      case 'Y': {
        c.skip_space();
        const bool neg = c.take('-');
        if (!neg) c.take('+');
        const std::int64_t y = ORV_TRY(c.digits(1, 4));
        dt.year = neg ? -y : y;
        out.has_date = true;
        break;
      }
      case 'm': dt.month = static_cast<unsigned>(ORV_TRY(field(c, 1, 12))); break;
      case 'd': dt.day = static_cast<unsigned>(ORV_TRY(field(c, 1, 31))); break;
      case 'H': dt.hour = static_cast<unsigned>(ORV_TRY(field(c, 0, 23))); break;
      case 'M': dt.minute = static_cast<unsigned>(ORV_TRY(field(c, 0, 59))); break;
      case 'S': {
        const auto s = static_cast<unsigned>(ORV_TRY(field(c, 0, 60)));
        // A leap second is stored as 59, so the time stays within the same minute.
        dt.second = s == 60 ? 59 : s;
        break;
      }
      case '.': {  // "%.f"
        ++i;
        // The fraction is optional: without a dot nothing is consumed and nanos stays 0.
        if (c.peek() != '.' || c.at_end()) break;
        c.take('.');
        const std::size_t start = c.pos();
        std::int64_t v = ORV_TRY(c.digits(1, 9));
        // Pads to nine digits: .5 reads v = 5, and eight multiplications give 500,000,000.
        for (std::size_t n = c.pos() - start; n < 9; ++n) v *= 10;
        dt.nanos = static_cast<std::uint32_t>(v);
        break;
      }
      default: return std::unexpected(std::string(kInvalid));
    }
  }
  if (!c.at_end()) return std::unexpected(std::string(kTrailing));
  // The field limits alone let 02-30 through, so the day is tested against its month and year once
  // all are read. parse_date and parse_timestamp turn this off for BC years, which they convert
  // first.
  if (out.has_date && check_date && !is_valid_civil_date(dt.year, dt.month, dt.day)) {
    return std::unexpected(std::string(kOutOfRange));
  }
  return out;
}

namespace {

// Exactly n digits.
std::optional<std::int64_t> fixed_digits(std::string_view s, std::size_t& pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  std::int64_t v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (!is_digit(s[pos + k])) return std::nullopt;
    v = v * 10 + (s[pos + k] - '0');
  }
  // pos moves only on success, so a caller can try an optional part and carry on from where it
  // was.
  pos += n;
  return v;
}

bool next_is(std::string_view s, std::size_t pos, char c) { return pos < s.size() && s[pos] == c; }

// hh[:mm[:ss]] or hh[mm[ss]]; the colon form is kept throughout.
std::optional<std::int64_t> iso_offset_body(std::string_view s, std::size_t& pos) {
  const auto h = fixed_digits(s, pos, 2);
  if (!h || *h > 23) return std::nullopt;
  std::int64_t m = 0, sec = 0;
  const bool colon = next_is(s, pos, ':');
  auto part = [&](std::int64_t& out) {
    std::size_t p = pos + (colon ? 1 : 0);
    // In the colon form a missing colon ends the offset, while a colon must be followed by two
    // digits. +05:30 and +0530 both give 5 * 3600 + 30 * 60 = 19,800; +05:3 is refused.
    if (colon && !next_is(s, pos, ':')) return true;
    const auto v = fixed_digits(s, p, 2);
    if (!v) return !colon;  // without colons a missing part just ends the offset
    if (*v > 59) return false;
    out = *v;
    pos = p;
    return true;
  };
  if (!part(m)) return std::nullopt;
  if (!part(sec)) return std::nullopt;
  return *h * 3600 + m * 60 + sec;
}

}  // namespace

std::optional<IsoDateTime> read_iso_datetime(std::string_view s) {
  IsoDateTime out;
  CivilDateTime& dt = out.dt;
  std::size_t pos = 0;
  // Date: [+-]YYYYYY-MM-DD, YYYY-MM-DD or YYYYMMDD.
  if (next_is(s, 0, '+') || next_is(s, 0, '-')) {
    const bool neg = s[0] == '-';
    pos = 1;
    const auto y = fixed_digits(s, pos, 6);
    // Year zero has no negative spelling: -000000 is refused, while +000000 and 0000 are read.
    if (!y || (neg && *y == 0)) return std::nullopt;
    dt.year = neg ? -*y : *y;
  } else {
    const auto y = fixed_digits(s, pos, 4);
    if (!y) return std::nullopt;
    dt.year = *y;
  }
  const bool dashes = next_is(s, pos, '-');
  if (dashes) ++pos;
  const auto mo = fixed_digits(s, pos, 2);
  if (!mo) return std::nullopt;
  // Both dashes or neither: 2024-0102 fails here. The test itself moves pos past the second dash.
  if (dashes && !next_is(s, pos++, '-')) return std::nullopt;
  const auto d = fixed_digits(s, pos, 2);
  if (!d) return std::nullopt;
  dt.month = static_cast<unsigned>(*mo);
  dt.day = static_cast<unsigned>(*d);
  if (!is_valid_civil_date(dt.year, dt.month, dt.day)) return std::nullopt;
  // Time.
  if (pos < s.size() && (s[pos] == 'T' || s[pos] == 't' || s[pos] == ' ')) {
    ++pos;
    const auto h = fixed_digits(s, pos, 2);
    if (!h || *h > 23) return std::nullopt;
    dt.hour = static_cast<unsigned>(*h);
    const bool colon = next_is(s, pos, ':');
    // Works like the helper in iso_offset_body: minutes and seconds may be left out, and what
    // follows the hour fixes the separator style for both.
    auto part = [&](unsigned& out_v, std::int64_t max) {
      std::size_t p = pos + (colon ? 1 : 0);
      if (colon && !next_is(s, pos, ':')) return true;
      const auto v = fixed_digits(s, p, 2);
      if (!v) return !colon;
      if (*v > max) return false;
      out_v = static_cast<unsigned>(*v);
      pos = p;
      return true;
    };
    if (!part(dt.minute, 59) || !part(dt.second, 60)) return std::nullopt;
    if (dt.second == 60) dt.second = 59;
    if (next_is(s, pos, '.') || next_is(s, pos, ',')) {
      ++pos;
      std::size_t n = 0;
      std::int64_t v = 0;
      // Reads up to ten digits so that a tenth is seen and refused below, rather than left in the
      // text.
      while (pos < s.size() && is_digit(s[pos]) && n < 10) {
        v = v * 10 + (s[pos++] - '0');
        ++n;
      }
      if (n == 0 || n > 9) return std::nullopt;
      for (; n < 9; ++n) v *= 10;
      dt.nanos = static_cast<std::uint32_t>(v);
    }
    out.has_time = true;
  }
  // Offset.
  if (next_is(s, pos, 'Z') || next_is(s, pos, 'z')) {
    ++pos;
    out.offset = 0;
  } else if (out.has_time && (next_is(s, pos, '+') || next_is(s, pos, '-'))) {
    // Only text with a time gets here; after a bare date the sign stays unread and the final
    // length test refuses the text.
    const std::int64_t sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    const auto off = iso_offset_body(s, pos);
    if (!off) return std::nullopt;
    out.offset = sign * *off;
  }
  // Annotations: [zone] first, then [key=value] tags; "!" marks critical ones.
  bool first = true;
  while (next_is(s, pos, '[')) {
    const std::size_t close = s.find(']', pos);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view body = s.substr(pos + 1, close - pos - 1);
    if (!body.empty() && body.front() == '!') body.remove_prefix(1);
    if (body.empty()) return std::nullopt;
    // A body without '=' is a zone and is accepted only as the first annotation; key=value tags
    // are passed over without being stored.
    if (body.find('=') == std::string_view::npos) {
      if (!first) return std::nullopt;
      out.zone = std::string(body);
    }
    first = false;
    pos = close + 1;
  }
  if (pos != s.size()) return std::nullopt;
  return out;
}

}  // namespace orvanta::sql
