// .datetime(template): the template is cut into tokens, the result kind is
// chosen from its keywords, the tokens are matched against the input one by
// one, and the fields are checked and printed as the canonical text.
#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "sql/datetime/civil_calendar.h"
#include "sql/json/path/path_datetime.h"
#include "sql/value/value_cast.h"

namespace orvanta::sql::jsonpath {
namespace datetime_template {

using K = JsonPathError::Kind;

// kind_of records which of these groups occur among the template's keywords and picks the result
// kind from that alone, so a keyword's group matters even when its value is read and dropped.
enum class Group : std::uint8_t { Date, Time, Zone };

// Matcher::pattern switches on this. Several keywords share one action and differ only in width or
// base: HH24 and HH12 both set the hour, and MS and FF3 both read a three-digit fraction. Skip
// reads digits without storing them.
enum class Action : std::uint8_t {
  Year, Month, MonthName, MonthAbbrev, RomanMonth, Day, Skip, Weekday, Era, Julian,
  Hour, Minute, Second, Fraction, SecondsOfDay, Meridiem, ZoneHour, ZoneMinute, ZoneWhole,
};

// One row of the keyword table. The numeric actions read exactly `width` digits, and Fraction also
// scales its value by that width, so changing a width changes both what is consumed and what is
// stored.
struct Keyword {
  std::string_view text;
  Group group;
  Action action;
  std::uint8_t width;  // digits read; the marker's length for Era and Meridiem
  const char* field;   // the name in "invalid value ... for ..."
  int base;            // Year: added to the value; Era: 1 for BC; Meridiem: 1 for PM
};

constexpr Group D = Group::Date;
constexpr Group T = Group::Time;
constexpr Group Z = Group::Zone;
using A = Action;

// Tried in this order; the first that the template continues with wins, so
// longer keywords come before their prefixes.
constexpr std::array<Keyword, 106> kKeywords{{
    {"FF1", T, A::Fraction, 1, "field", 0}, {"FF2", T, A::Fraction, 2, "field", 0},
    {"FF3", T, A::Fraction, 3, "field", 0}, {"FF4", T, A::Fraction, 4, "field", 0},
    {"FF5", T, A::Fraction, 5, "field", 0}, {"FF6", T, A::Fraction, 6, "field", 0},
    {"ff1", T, A::Fraction, 1, "field", 0}, {"ff2", T, A::Fraction, 2, "field", 0},
    {"ff3", T, A::Fraction, 3, "field", 0}, {"ff4", T, A::Fraction, 4, "field", 0},
    {"ff5", T, A::Fraction, 5, "field", 0}, {"ff6", T, A::Fraction, 6, "field", 0},
    {"IYYY", D, A::Year, 4, "IYYY", 0},     {"IYY", D, A::Year, 3, "YYY", 2000},
    {"IY", D, A::Year, 2, "YY", 2000},      {"iyyy", D, A::Year, 4, "IYYY", 0},
    {"iyy", D, A::Year, 3, "YYY", 2000},    {"iy", D, A::Year, 2, "YY", 2000},
    {"RRRR", D, A::Year, 4, "RRRR", 0},     {"rrrr", D, A::Year, 4, "RRRR", 0},
    {"YYYY", D, A::Year, 4, "YYYY", 0},     {"YYY", D, A::Year, 3, "YYY", 2000},
    {"YY", D, A::Year, 2, "YY", 2000},      {"yyyy", D, A::Year, 4, "YYYY", 0},
    {"yyy", D, A::Year, 3, "YYY", 2000},    {"yy", D, A::Year, 2, "YY", 2000},
    {"RR", D, A::Year, 2, "YY", 2000},      {"rr", D, A::Year, 2, "YY", 2000},
    {"MONTH", D, A::MonthName, 0, "", 0},   {"Month", D, A::MonthName, 0, "", 0},
    {"month", D, A::MonthName, 0, "", 0},   {"MON", D, A::MonthAbbrev, 0, "", 0},
    {"Mon", D, A::MonthAbbrev, 0, "", 0},   {"mon", D, A::MonthAbbrev, 0, "", 0},
    {"RM", D, A::RomanMonth, 0, "", 0},     {"rm", D, A::RomanMonth, 0, "", 0},
    {"MM", D, A::Month, 2, "MM", 0},        {"MI", T, A::Minute, 2, "MI", 0},
    {"mm", D, A::Month, 2, "MM", 0},        {"mi", T, A::Minute, 2, "MI", 0},
    {"IDDD", D, A::Skip, 3, "field", 0},    {"DDD", D, A::Skip, 3, "field", 0},
    {"iddd", D, A::Skip, 3, "field", 0},    {"ddd", D, A::Skip, 3, "field", 0},
    {"DAY", D, A::Weekday, 0, "", 0},       {"Day", D, A::Weekday, 0, "", 0},
    {"day", D, A::Weekday, 0, "", 0},       {"DY", D, A::Weekday, 0, "", 0},
    {"Dy", D, A::Weekday, 0, "", 0},        {"dy", D, A::Weekday, 0, "", 0},
    {"DD", D, A::Day, 2, "DD", 0},          {"ID", D, A::Skip, 1, "field", 0},
    {"dd", D, A::Day, 2, "DD", 0},          {"id", D, A::Skip, 1, "field", 0},
    {"IW", D, A::Skip, 2, "field", 0},      {"WW", D, A::Skip, 2, "field", 0},
    {"CC", D, A::Skip, 2, "field", 0},      {"iw", D, A::Skip, 2, "field", 0},
    {"ww", D, A::Skip, 2, "field", 0},      {"cc", D, A::Skip, 2, "field", 0},
    {"HH24", T, A::Hour, 2, "HH24", 0},     {"HH12", T, A::Hour, 2, "HH", 0},
    {"HH", T, A::Hour, 2, "HH", 0},         {"hh24", T, A::Hour, 2, "HH24", 0},
    {"hh12", T, A::Hour, 2, "HH", 0},       {"hh", T, A::Hour, 2, "HH", 0},
    {"SSSSS", T, A::SecondsOfDay, 5, "field", 0}, {"SSSS", T, A::SecondsOfDay, 5, "field", 0},
    {"sssss", T, A::SecondsOfDay, 5, "field", 0}, {"ssss", T, A::SecondsOfDay, 5, "field", 0},
    {"MS", T, A::Fraction, 3, "field", 0},  {"US", T, A::Fraction, 6, "field", 0},
    {"SS", T, A::Second, 2, "SS", 0},       {"ms", T, A::Fraction, 3, "field", 0},
    {"us", T, A::Fraction, 6, "field", 0},  {"ss", T, A::Second, 2, "SS", 0},
    {"TZH", Z, A::ZoneHour, 0, "", 0},      {"TZM", Z, A::ZoneMinute, 0, "", 0},
    {"OF", Z, A::ZoneWhole, 0, "", 0},      {"TZ", Z, A::ZoneWhole, 0, "", 0},
    {"tzh", Z, A::ZoneHour, 0, "", 0},      {"tzm", Z, A::ZoneMinute, 0, "", 0},
    {"of", Z, A::ZoneWhole, 0, "", 0},      {"tz", Z, A::ZoneWhole, 0, "", 0},
    {"A.M.", T, A::Meridiem, 4, "", 0},     {"P.M.", T, A::Meridiem, 4, "", 1},
    {"a.m.", T, A::Meridiem, 4, "", 0},     {"p.m.", T, A::Meridiem, 4, "", 1},
    {"AM", T, A::Meridiem, 2, "", 0},       {"PM", T, A::Meridiem, 2, "", 1},
    {"am", T, A::Meridiem, 2, "", 0},       {"pm", T, A::Meridiem, 2, "", 1},
    {"A.D.", D, A::Era, 4, "", 0},          {"B.C.", D, A::Era, 4, "", 1},
    {"a.d.", D, A::Era, 4, "", 0},          {"b.c.", D, A::Era, 4, "", 1},
    {"AD", D, A::Era, 2, "", 0},            {"BC", D, A::Era, 2, "", 1},
    {"ad", D, A::Era, 2, "", 0},            {"bc", D, A::Era, 2, "", 1},
    {"D", D, A::Skip, 1, "field", 0},       {"Q", D, A::Skip, 2, "field", 0},
    {"W", D, A::Skip, 2, "field", 0},       {"Y", D, A::Year, 1, "Y", 2020},
    {"I", D, A::Year, 1, "Y", 2020},        {"J", D, A::Julian, 0, "", 0},
}};

// The keyword pointer refers to an element of the constexpr table, so it stays valid when tokens
// are moved or the vector grows. It is non-null for Pattern tokens only, and Matcher dereferences
// it only for those.
struct Token {
  enum class Kind : std::uint8_t { Literal, Separator, Pattern };
  Kind kind;
  std::string text;                 // the literal, or the separator character
  const Keyword* keyword = nullptr;
  bool fill_mode = false;           // "FM": kept, no effect on matching
  bool ordinal = false;             // "TH": kept, no effect on matching
};

// What the input supplied. An empty optional means the field was not written, which differs from a
// written zero; assemble fills in the defaults. When two keywords set the same field, the later
// one in the template wins.
struct Fields {
  std::optional<std::int64_t> year, month, day, hour, minute, second, fraction;
  bool bc = false;
  std::optional<bool> pm;
  std::optional<std::int64_t> offset;  // seconds east
  bool negative_zone = false;          // the sign of the last zone field
};

JsonPathError fail(K kind, std::string a = {}, std::string b = {}) {
  return JsonPathError{kind, std::move(a), std::move(b)};
}
std::string quoted(std::string_view t) { return fmt::format("\"{}\"", t); }

// In a template these characters stand for themselves and must appear identically in the input.
// Any other literal text has to be put in double quotes.
bool separator(char c) {
  return c == ' ' || c == '\'' || c == ',' || c == '-' || c == '.' || c == '/' || c == ':' || c == ';';
}
bool digit(char c) { return c >= '0' && c <= '9'; }
// UTF-8 continuation bytes have the form 10xxxxxx. The helpers below use this so that text cut for
// an error message does not end inside a character.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
// Folds ASCII letters only and ignores the locale, so bytes of multi-byte characters pass through
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Bytes of the UTF-8 character starting at `t[0]` (1 for a stray byte).
std::size_t char_length(std::string_view t) {
  // The text must not be empty, because the first byte is read without a check. The final min
  // covers a multi-byte character that is cut short at the end of the text.
  const auto b = static_cast<unsigned char>(t[0]);
  std::size_t n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  return std::min(n, t.size());
}
// The first `n` bytes, widened to end on a character boundary.
std::string_view whole_chars(std::string_view t, std::size_t n) {
  while (n < t.size() && continuation(t[n])) ++n;
  return t.substr(0, std::min(n, t.size()));
}
// At most `n` bytes, narrowed to end on a character boundary.
std::string_view at_most_chars(std::string_view t, std::size_t n) {
  // Returning here also keeps t[n] below within bounds.
  if (n >= t.size()) return t;
  while (n > 0 && continuation(t[n])) --n;
  return t.substr(0, n);
}
// True when the first n bytes form a prefix that does not split a character. The end of the text
// counts as a boundary and is tested first, so t[n] is never read past the end.
bool boundary_after(std::string_view t, std::size_t n) {
  return n <= t.size() && (n == t.size() || !continuation(t[n]));
}

// Only the text is folded, so `lower_word` must already be lower case; an upper-case letter in it
// could never match.
bool starts_with_ci(std::string_view t, std::string_view lower_word) {
  if (t.size() < lower_word.size()) return false;
  for (std::size_t i = 0; i < lower_word.size(); ++i) {
    if (lower(t[i]) != lower_word[i]) return false;
  }
  return true;
}

// Each round of the loop takes one separator, one quoted literal, or one keyword with an optional
// prefix and an optional ordinal suffix. Anything else ends the cut with an error, so on success
// the tokens cover the whole template.
std::expected<std::vector<Token>, JsonPathError> cut_template(std::string_view t) {
  std::vector<Token> tokens;
  std::size_t pos = 0;
  while (pos < t.size()) {
    const char c = t[pos];
    if (separator(c)) {
      tokens.push_back(Token{Token::Kind::Separator, std::string(1, c)});
      ++pos;
      continue;
    }
    if (c == '"') {
      std::string literal;
      ++pos;
      while (true) {
        if (pos >= t.size()) return std::unexpected(fail(K::InvalidDatetimeTemplate, "unterminated literal"));
        if (t[pos] == '"') break;
        // A backslash takes the next character as it is, so "a\"b" yields a"b. A backslash as the
        // very last character is kept as text, and the next round then reports the unterminated
        // literal.
        if (t[pos] == '\\' && pos + 1 < t.size()) ++pos;
        literal += t[pos++];
      }
      ++pos;
      tokens.push_back(Token{Token::Kind::Literal, std::move(literal)});
      continue;
    }
    // One two-letter prefix may stand before a keyword. FM is recorded on the token, while FX is
    // accepted and leaves no trace.
    Token token{Token::Kind::Pattern, {}};
    if (t.size() - pos >= 2) {
      const std::string_view prefix = t.substr(pos, 2);
      if (prefix == "FM" || prefix == "fm") {
        token.fill_mode = true;
        pos += 2;
      } else if (prefix == "FX" || prefix == "fx") {
        pos += 2;
      }
    }
    // Tested after the prefix was removed, so "FMTM" is refused as well. A suffix such as the SP
    // in "DDSP" is caught one round later, when it stands at the start of the next token.
    if (t.size() - pos >= 2) {
      const std::string_view two = t.substr(pos, 2);
      if (two == "SP" || two == "sp" || two == "TM" || two == "tm") {
        return std::unexpected(fail(K::UnsupportedTemplateDirective, std::string(two)));
      }
    }
    const std::string_view rest = t.substr(pos);
    for (const Keyword& k : kKeywords) {
      // The comparison is case-sensitive, so only the spellings in the table count: "Month" is a
      // keyword, while "mONTH" is not.
      if (rest.starts_with(k.text)) {
        token.keyword = &k;
        break;
      }
    }
    if (token.keyword == nullptr) {
      // The rest is empty when the template ends right after a prefix, as in "FM"; a question mark
      // is then shown, since char_length needs at least one byte.
      const std::string_view shown = rest.empty() ? std::string_view("?") : rest.substr(0, char_length(rest));
      return std::unexpected(fail(K::InvalidDatetimeFormatSeparator, quoted(shown)));
    }
    pos += token.keyword->text.size();
    // The suffix is taken greedily. In "DDTHH24" the letters TH are consumed as an ordinal and the
    // leftover "H24" matches no keyword, so a T between date and time has to be quoted.
    if (t.size() - pos >= 2 && (t.substr(pos, 2) == "TH" || t.substr(pos, 2) == "th")) {
      token.ordinal = true;
      pos += 2;
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

// Separators and literals do not count. "HH24:MI TZH" gives TimeTz and "YYYY-MM-DD" gives Date,
// while "YYYY TZH" fails because a zone needs a time.
std::expected<DatetimeKind, JsonPathError> kind_of(const std::vector<Token>& tokens) {
  bool date = false, time = false, zone = false;
  for (const Token& t : tokens) {
    if (t.kind != Token::Kind::Pattern) continue;
    date |= t.keyword->group == Group::Date;
    time |= t.keyword->group == Group::Time;
    zone |= t.keyword->group == Group::Zone;
  }
  // A template holding only zone keywords stops here, before the more specific zone error below
  // can apply.
  if (!date && !time) return std::unexpected(fail(K::InvalidDatetimeTemplate, "template has no date or time fields"));
  if (!time) {
    if (zone) return std::unexpected(fail(K::DatetimeZonedButNotTimed));
    return DatetimeKind::Date;
  }
  if (!date) return zone ? DatetimeKind::TimeTz : DatetimeKind::Time;
  return zone ? DatetimeKind::TimestampTz : DatetimeKind::Timestamp;
}

// Consumes the input from the left, one token at a time, and collects what it reads. There is no
// backtracking: after an error the fields may be partly filled, so the caller must stop and not
// use them.
class Matcher {
 public:
  explicit Matcher(std::string_view input) : in_(input) {}

  std::expected<void, JsonPathError> token(const Token& t) {
    switch (t.kind) {
      case Token::Kind::Separator:
        // The emptiness test has to come first because the next line reads the first byte. It also
        // lets input that ends early be reported differently from input with a wrong character.
        if (in_.empty()) return std::unexpected(fail(K::InputTooShort));
        if (in_[0] != t.text[0]) return std::unexpected(fail(K::UnmatchedFormatCharacter, quoted(t.text)));
        in_.remove_prefix(1);
        return {};
      case Token::Kind::Literal:
        // Literals match byte for byte, including letter case. An empty literal always matches, so
        // the error branch below never passes an empty text to char_length.
        if (!in_.starts_with(t.text)) {
          return std::unexpected(fail(K::UnmatchedFormatCharacter, quoted(t.text.substr(0, char_length(t.text)))));
        }
        in_.remove_prefix(t.text.size());
        return {};
      case Token::Kind::Pattern: return pattern(*t.keyword);
    }
    return {};
  }

  bool done() const { return in_.empty(); }
  const Fields& fields() const { return f_; }

 private:
  // Reads exactly n digits, neither fewer nor more. For MM, "5" at the end of the input is too
  // short and "5-" is an invalid value. Range is not judged here but in assemble, so month 13 gets
  // through this step.
  std::expected<std::int64_t, JsonPathError> fixed_digits(std::size_t n, const char* field) {
    if (in_.size() < n) return std::unexpected(fail(K::InputTooShort));
    std::int64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!digit(in_[i])) {
        // The offending text is widened to a full character, so the message stays valid UTF-8 when
        // the input is.
        return std::unexpected(fail(K::InvalidFieldValue, quoted(whole_chars(in_, n)), quoted(field)));
      }
      v = v * 10 + (in_[i] - '0');
    }
    in_.remove_prefix(n);
    return v;
  }

  // One or two digits; `false` when none.
  std::optional<std::int64_t> short_number() {
    // Takes a second digit whenever there is one, so "530" gives 53 and leaves "0". Without a
    // leading digit nothing is consumed.
    if (in_.empty() || !digit(in_[0])) return std::nullopt;
    std::int64_t v = in_[0] - '0';
    std::size_t n = 1;
    if (in_.size() > 1 && digit(in_[1])) {
      v = v * 10 + (in_[1] - '0');
      n = 2;
    }
    in_.remove_prefix(n);
    return v;
  }

  // An AM/PM or AD/BC marker in the keyword's form ("AM" or "A.M."), any
  // letter case: the input, not the keyword, decides. True for the second
  // marker (PM, BC).
  std::expected<bool, JsonPathError> marker(const Keyword& k, std::string_view dotted_first,
                                            std::string_view dotted_second) {
    // Positions 0 and 2 of the dotted spelling are its letters, so "a.m." also supplies "am" for
    // the two-byte keywords.
    auto form = [&](std::string_view dotted) {
      return k.width == 4 ? std::string(dotted) : std::string{dotted[0], dotted[2]};
    };
    const std::string first = form(dotted_first), second = form(dotted_second);
    // The boundary test keeps the substring from splitting a multi-byte character; input that
    // fails it falls through to the error.
    if (in_.size() >= k.width && boundary_after(in_, k.width)) {
      const std::string_view read = in_.substr(0, k.width);
      const bool is_second = starts_with_ci(read, second);
      if (is_second || starts_with_ci(read, first)) {
        in_.remove_prefix(k.width);
        return is_second;
      }
    }
    // The rest of the word, as shown for a value that is no marker.
    const std::size_t word = in_.find_first_of(" \t\n\r\f\v");
    // When no whitespace follows, find_first_of returns npos and substr takes the whole rest.
    return std::unexpected(fail(K::InvalidFieldValue, quoted(in_.substr(0, word)), quoted(k.text)));
  }

  // Handles one keyword: numeric actions share the fixed-width path through set_number, names are
  // compared with lower-case word lists, and zone parts have their own readers. Each successful
  // branch removes exactly what it recognised, so the next token starts right behind it.
  std::expected<void, JsonPathError> pattern(const Keyword& k) {
    static constexpr std::array<std::string_view, 12> kMonths = {
        "january", "february", "march", "april", "may", "june", "july", "august", "september", "october",
        "november", "december"};
    switch (k.action) {
      case A::Year:
      case A::Month:
      case A::Day:
      case A::Hour:
      case A::Minute:
      case A::Second:
      case A::Skip:
      case A::Fraction:
      case A::SecondsOfDay: {
        const auto v = fixed_digits(k.width, k.field);
        if (!v) return std::unexpected(v.error());
        set_number(k, *v);
        return {};
      }
      case A::MonthAbbrev: {
        // The length and boundary checks also make the three-byte substr in the error message
        // below end on a whole character.
        if (in_.size() < 3 || !boundary_after(in_, 3)) {
          return std::unexpected(fail(K::InvalidDatetimeInput, "expected month name"));
        }
        for (std::size_t m = 0; m < kMonths.size(); ++m) {
          if (starts_with_ci(in_.substr(0, 3), kMonths[m].substr(0, 3))) {
            f_.month = static_cast<std::int64_t>(m) + 1;
            in_.remove_prefix(3);
            return {};
          }
        }
        return std::unexpected(fail(K::InvalidDatetimeInput, fmt::format("unknown month: {}", in_.substr(0, 3))));
      }
      case A::MonthName:
        for (std::size_t m = 0; m < kMonths.size(); ++m) {
          // The full name is required: "Jan" does not satisfy MONTH, only MON. No padding is
          // expected after a short name, so "May" consumes three bytes.
          if (starts_with_ci(in_, kMonths[m])) {
            f_.month = static_cast<std::int64_t>(m) + 1;
            in_.remove_prefix(kMonths[m].size());
            return {};
          }
        }
        return std::unexpected(fail(K::InvalidDatetimeInput, fmt::format("unknown month: {}", at_most_chars(in_, 10))));
      case A::RomanMonth: {
        // Longer numerals stand before their prefixes, otherwise "viii" would match "v" and leave
        // "iii" behind. The month follows from the position: "ix" is at index 3, and 12 - 3 gives
        // 9.
        static constexpr std::array<std::string_view, 12> kRoman = {"xii", "xi", "x",   "ix", "viii", "vii",
                                                                    "vi",  "v",  "iv", "iii", "ii",  "i"};
        for (std::size_t r = 0; r < kRoman.size(); ++r) {
          if (starts_with_ci(in_, kRoman[r])) {
            f_.month = 12 - static_cast<std::int64_t>(r);
            in_.remove_prefix(kRoman[r].size());
            return {};
          }
        }
        return std::unexpected(fail(K::InvalidDatetimeInput, "invalid roman month"));
      }
      case A::Weekday: {
        // Full names precede the abbreviations, so "Monday" is not read as "mon" with "day" left
        // over. The weekday is consumed only; it is neither stored nor compared with the date.
        static constexpr std::array<std::string_view, 14> kDays = {
            "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday",
            "mon",    "tue",     "wed",       "thu",      "fri",    "sat",      "sun"};
        for (std::string_view d : kDays) {
          if (starts_with_ci(in_, d)) {
            in_.remove_prefix(d.size());
            return {};
          }
        }
        return std::unexpected(fail(K::InvalidDatetimeInput, "unknown weekday"));
      }
      case A::Era: {
        if (in_.empty()) return std::unexpected(fail(K::InputTooShort));
        const auto bc = marker(k, "a.d.", "b.c.");
        if (!bc) return std::unexpected(bc.error());
        f_.bc = *bc;
        return {};
      }
      case A::Meridiem: {
        if (in_.empty()) {
          // The keyword's base selects only this message. When there is input, marker decides
          // between AM and PM from what was written, so a template with AM accepts "PM".
          const char* detail = k.base == 1 ? "expected PM marker" : "expected AM marker";
          return std::unexpected(fail(K::InvalidDatetimeInput, detail));
        }
        const auto pm = marker(k, "a.m.", "p.m.");
        if (!pm) return std::unexpected(pm.error());
        f_.pm = *pm;
        return {};
      }
      case A::Julian:
        if (in_.empty() || !digit(in_[0])) return std::unexpected(fail(K::InvalidDatetimeInput, "expected digits"));
        while (!in_.empty() && digit(in_[0])) in_.remove_prefix(1);
        return {};
      case A::ZoneHour: return zone_hour();
      case A::ZoneMinute: return zone_minute();
      case A::ZoneWhole: return zone_whole();
    }
    return {};
  }

  // Stores a value that fixed_digits has read. Skip reaches the default branch and is dropped.
  void set_number(const Keyword& k, std::int64_t v) {
    switch (k.action) {
      // For the shortened years the base supplies the leading digits: YY with "24" gives 2000 + 24
      // = 2024, and Y with "5" gives 2025.
      case A::Year: f_.year = k.base + v; break;
      case A::Month: f_.month = v; break;
      case A::Day: f_.day = v; break;
      case A::Hour: f_.hour = v; break;
      case A::Minute: f_.minute = v; break;
      case A::Second: f_.second = v; break;
      case A::Fraction: {
        // Brings every fraction to microseconds. FF3 with "120" has width 3, so the scale becomes
        // 1000 and 120000 is stored.
        std::int64_t scale = 1;
        for (int i = k.width; i < 6; ++i) scale *= 10;
        f_.fraction = v * scale;
        break;
      }
      case A::SecondsOfDay:
        // For example, 45296 becomes 12:34:56. Five digits can reach 99999, which gives hour 27
        // and is later refused by time_fault.
        f_.hour = v / 3600;
        f_.minute = v % 3600 / 60;
        f_.second = v % 60;
        break;
      default: break;
    }
  }

  std::expected<void, JsonPathError> zone_hour() {
    if (in_.empty()) return std::unexpected(fail(K::InputTooShort));
    bool negative = false;
    if (in_[0] == '+' || in_[0] == '-') {
      negative = in_[0] == '-';
      in_.remove_prefix(1);
    }
    const auto h = short_number();
    if (!h) return std::unexpected(fail(K::InputTooShort));
    // Minutes that TZM has already stored are kept when TZH follows it: an offset of 1800 and then
    // "+05" give 18000 + 1800 = 19800.
    const std::int64_t minutes = f_.offset ? floor_mod(*f_.offset, 3600) / 60 * 60 : 0;
    const std::int64_t magnitude = *h * 3600 + minutes;
    f_.offset = negative ? -magnitude : magnitude;
    // The sign is stored separately because "-00" yields offset 0, which cannot carry it.
    // zone_minute needs it to turn "-00" and then "30" into -1800.
    f_.negative_zone = negative;
    return {};
  }

  std::expected<void, JsonPathError> zone_minute() {
    const auto m = short_number();
    if (!m) return std::unexpected(fail(K::InputTooShort));
    const std::int64_t previous = f_.offset.value_or(0);
    const bool negative = previous < 0 || (previous == 0 && f_.negative_zone);
    // Works on the magnitude and replaces just the minutes. After "-05" the offset is -18000;
    // reading "30" gives 18000 + 1800, and the sign is put back for -19800.
    const std::int64_t hours = (previous < 0 ? -previous : previous) / 3600 * 3600;
    const std::int64_t magnitude = hours + *m * 60;
    f_.offset = negative ? -magnitude : magnitude;
    return {};
  }

  // Reads an optional sign, two hour digits and, if a colon follows, two minute digits. "+05:30"
  // gives 19800. "+0530" consumes only "+05" and leaves "30" for the next token, and a zone name
  // such as "UTC" is an invalid value.
  std::expected<void, JsonPathError> zone_whole() {
    bool negative = false;
    if (!in_.empty() && (in_[0] == '+' || in_[0] == '-')) {
      negative = in_[0] == '-';
      in_.remove_prefix(1);
    }
    const auto h = fixed_digits(2, "field");
    if (!h) return std::unexpected(h.error());
    std::int64_t m = 0;
    if (!in_.empty() && in_[0] == ':') {
      in_.remove_prefix(1);
      const auto mm = fixed_digits(2, "field");
      if (!mm) return std::unexpected(mm.error());
      m = *mm;
    }
    const std::int64_t magnitude = *h * 3600 + m * 60;
    f_.offset = negative ? -magnitude : magnitude;
    f_.negative_zone = negative;
    return {};
  }

  // The part of the input not matched yet. It is a view, so the text given to the constructor must
  // outlive the matcher.
  std::string_view in_;
  Fields f_;
};

// A negative year is printed with its sign and six digits, the sign being written apart so that it
// does not use up padding: -43 becomes "-000043". Year 0 takes the ordinary form "0000".
std::string date_text(std::int64_t year, std::int64_t month, std::int64_t day) {
  if (year < 0) return fmt::format("-{:06}-{:02}-{:02}", -year, month, day);
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

std::string time_text(std::int64_t hour, std::int64_t minute, std::int64_t second, std::int64_t nanos) {
  std::string out = fmt::format("{:02}:{:02}:{:02}", hour, minute, second);
  if (nanos != 0) {
    std::string digits = fmt::format("{:09}", nanos);
    // Trailing zeros are cut, so 120000000 nanoseconds print as ".12". Since nanos is not zero
    // here, a nonzero digit is always found.
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  return out;
}

// The sign is taken from the whole offset and the parts from its magnitude, so -19800 prints as
// "-05:30" and 0 as "+00:00".
std::string offset_text(std::int64_t offset) {
  const std::int64_t magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
}

// Why a date is not one; empty when it is.
std::string date_fault(std::int64_t year, std::int64_t month, std::int64_t day) {
  // The order matters: the month must be known to lie in 1..12 before days_in_month is asked. The
  // last day depends on the year, so 2023-02-29 reports a range of 1..28.
  if (year < kMinCivilYear || year > kMaxCivilYear) return fmt::format("year {} is out of range -9999..9999", year);
  if (month < 1 || month > 12) return fmt::format("month {} is out of range 1..12", month);
  const unsigned last = days_in_month(year, static_cast<unsigned>(month));
  if (day < 1 || day > last) return fmt::format("day {} is out of range 1..{} for {}-{:02}", day, last, year, month);
  return {};
}

// Minutes and seconds need no lower bound because they come from unsigned digit runs. Hour 24 and
// second 60 are refused.
std::string time_fault(std::int64_t hour, std::int64_t minute, std::int64_t second) {
  if (hour < 0 || hour > 23) return fmt::format("hour {} is out of range 0..23", hour);
  if (minute > 59) return fmt::format("minute {} is out of range 0..59", minute);
  if (second > 59) return fmt::format("second {} is out of range 0..59", second);
  return {};
}

// Turns the collected fields into the canonical text: fill in defaults, resolve era and meridiem,
// check the ranges, then print. Only the parts that belong to the kind are checked and printed.
DatetimeResult assemble(const Fields& f, DatetimeKind kind) {
  std::int64_t year = f.year.value_or(1970);
  // Years are counted astronomically, so 1 BC is year 0 and 44 BC is -43. A BC marker without a
  // written year leaves the default 1970 alone.
  if (f.year && f.bc) year = 1 - year;
  const std::int64_t month = f.month.value_or(1), day = f.day.value_or(1);
  std::int64_t hour = 0;
  if (f.hour) {
    hour = *f.hour;
    // An empty optional equals neither true nor false, so without a marker the hour stays as read.
    // "12 AM" becomes 0, "12 PM" stays 12 and "3 PM" becomes 15; an hour above 12 is not changed
    // by PM.
    if (f.pm == false && hour == 12) hour = 0;
    if (f.pm == true && hour < 12) hour += 12;
  } else if (f.pm == true) {
    hour = 12;
  }
  const std::int64_t minute = f.minute.value_or(0), second = f.second.value_or(0);
  // Fields hold microseconds, while time_text expects nanoseconds.
  const std::int64_t nanos = f.fraction.value_or(0) * 1000;
  const bool has_date = kind == DatetimeKind::Date || kind == DatetimeKind::Timestamp ||
                        kind == DatetimeKind::TimestampTz;
  const bool has_time = kind != DatetimeKind::Date;
  const char* label = !has_time ? "date" : (has_date ? "timestamp" : "time");
  std::string fault = has_date ? date_fault(year, month, day) : std::string();
  if (fault.empty() && has_time) fault = time_fault(hour, minute, second);
  if (!fault.empty()) return std::unexpected(fail(K::InvalidDatetimeInput, fmt::format("{}: {}", label, fault)));
  std::string text;
  if (has_date) text = date_text(year, month, day);
  if (has_date && has_time) text += 'T';
  if (has_time) text += time_text(hour, minute, second, nanos);
  // A zoned kind always carries an offset in its text, and UTC is written as "+00:00".
  if (kind == DatetimeKind::TimeTz || kind == DatetimeKind::TimestampTz) text += offset_text(f.offset.value_or(0));
  return JsonPathDatetime{kind, std::move(text)};
}

}  // namespace datetime_template

// The template is cut and classified before the input is looked at, so a bad template is reported
// whatever the input holds. The fields are assembled only after every token has matched and the
// input is used up.
DatetimeResult jsonpath_template_parse(std::string_view input, std::string_view templ) {
  namespace t = datetime_template;
  const auto tokens = t::cut_template(templ);
  if (!tokens) return std::unexpected(tokens.error());
  const auto kind = t::kind_of(*tokens);
  if (!kind) return std::unexpected(kind.error());
  // Only the input is trimmed. Spaces at either end of the template remain separator tokens and
  // have to be matched.
  t::Matcher m(trim_unicode_space(input));
  for (const t::Token& token : *tokens) {
    if (auto r = m.token(token); !r) return std::unexpected(r.error());
  }
  // Matching all tokens is not enough: "2024-01-02x" against "YYYY-MM-DD" leaves "x" and fails
  // here.
  if (!m.done()) return std::unexpected(JsonPathError{JsonPathError::Kind::TrailingCharacters});
  return t::assemble(m.fields(), *kind);
}

}  // namespace orvanta::sql::jsonpath
