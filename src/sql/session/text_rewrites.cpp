/*
 * Rewrites statement texts by scanning their bytes, without parsing them. One entry turns SHOW
 * shorthands into catalog queries; the other lifts the literals out of a single-row INSERT, so
 * that inserts differing only in their values share one text. Both return nothing for a shape they
 * do not recognise, and the caller keeps its original text. The INSERT path finds the VALUES word,
 * reads the row with a cursor, and builds the new text only after the whole input has matched.
 */
#include "sql/session/text_rewrites.h"

#include <charconv>
#include <cstdlib>

#include <fmt/core.h>

namespace orvanta::sql::session {
namespace {

constexpr std::string_view kTriggerQuery =
    "SELECT trigger_name, event_object_table AS table_name, action_timing, event_manipulation, "
    "action_orientation, action_statement FROM information_schema.triggers";
constexpr std::string_view kMatviewQuery =
    "SELECT matviewname, ispopulated, hasindexes, definition FROM pg_matviews ORDER BY matviewname";

// The range from tab to carriage return also takes in line feed, vertical tab and form feed. Bytes
// of multi-byte characters fail both tests, whether char is signed or not.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The byte length of a Unicode white-space character at the start of `s`, 0
// when there is none.
std::size_t unicode_space_prefix(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(s[0])) return 1;
  // The entries are two or three bytes long, and the suffix search tries just those lengths; a
  // longer entry would need a wider loop there.
  static constexpr std::string_view kSpaces[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view space : kSpaces) {
    if (s.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t unicode_space_suffix(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(s.back())) return 1;
  for (std::size_t n = 2; n <= 3 && n <= s.size(); ++n) {
    const std::string_view tail = s.substr(s.size() - n);
    // The match must fill the tail exactly, so the bytes removed are one whole character and not a
    // part of one.
    if (unicode_space_prefix(tail) == n) return n;
  }
  return 0;
}

// Each loop stops when its helper returns 0, which it also does for an empty view, so a text of
// nothing but white space shrinks to empty.
std::string_view trim_unicode(std::string_view s) {
  while (const std::size_t n = unicode_space_prefix(s)) s.remove_prefix(n);
  while (const std::size_t n = unicode_space_suffix(s)) s.remove_suffix(n);
  return s;
}

std::string_view rewrite_trim_ascii(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view strip_semicolons(std::string_view s) {
  while (!s.empty() && s.back() == ';') s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The word must already be in lower case, since only the bytes of s are folded. The position must
// not exceed s.size(), or the unsigned subtraction wraps and the length test passes wrongly.
bool starts_with_folded(std::string_view s, std::size_t at, std::string_view lower_word) {
  if (s.size() - at < lower_word.size()) return false;
  for (std::size_t i = 0; i < lower_word.size(); ++i) {
    char c = s[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

// A cursor over the INSERT text for the literal row.
class RowReader {
 public:
  RowReader(std::string_view s, std::size_t at) : s_(s), at_(at) {}

  void skip_space() {
    while (at_ < s_.size() && ascii_space(s_[at_])) ++at_;
  }
  bool take(char c) {
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool at_end() const { return at_ >= s_.size(); }
  std::size_t position() const { return at_; }

  // Reads one constant at the cursor, choosing the reader by its first byte. The cursor moves past
  // the constant on success and stays put on failure. What follows is the caller's concern: in 1+2
  // this returns 1, and the row loop then gives up at the plus sign.
  std::optional<Value> literal() {
    if (at_ >= s_.size()) return std::nullopt;
    const char c = s_[at_];
    if (c == '\'') return string_literal();
    if (c == '-' || (c >= '0' && c <= '9')) return number_literal();
    for (const auto& [word, value] : {std::pair{std::string_view("true"), Value::boolean(true)},
                                      std::pair{std::string_view("false"), Value::boolean(false)},
                                      std::pair{std::string_view("null"), Value::null()}}) {
      // The byte after the keyword must not continue a word, so nullable is not read as null.
      if (starts_with_folded(s_, at_, word) &&
          (at_ + word.size() == s_.size() || !word_byte(s_[at_ + word.size()]))) {
        at_ += word.size();
        return value;
      }
    }
    return std::nullopt;
  }

 private:
  // A doubled quote stands for one quote, so 'it''s' yields it's, and '' alone yields an empty
  // text. A backslash is an ordinary byte.
  std::optional<Value> string_literal() {
    std::string text;
    for (std::size_t i = at_ + 1; i < s_.size(); ++i) {
      if (s_[i] != '\'') {
        text += s_[i];
      } else if (i + 1 < s_.size() && s_[i + 1] == '\'') {
        text += '\'';
        ++i;
      } else {
        at_ = i + 1;
        return Value::text(text);
      }
    }
    return std::nullopt;  // unterminated
  }

  // Accepts an optional minus, at least one digit and an optional fraction: -12 is an integer, 3.5
  // and 3. are reals. An exponent is not consumed, so 1e5 stops after the 1 and the row loop
  // rejects the row.
  std::optional<Value> number_literal() {
    const std::size_t start = at_;
    std::size_t i = at_;
    if (s_[i] == '-') ++i;
    const std::size_t digits = i;
    while (i < s_.size() && s_[i] >= '0' && s_[i] <= '9') ++i;
    if (i == digits) return std::nullopt;  // a lone "-", or "-.5"
    bool real = false;
    if (i < s_.size() && s_[i] == '.') {
      real = true;
      ++i;
      while (i < s_.size() && s_[i] >= '0' && s_[i] <= '9') ++i;
    }
    const std::string_view text = s_.substr(start, i - start);
    if (real) {
      // strtod needs a terminated string, which a view into the statement does not provide.
      const std::string copy(text);
      char* end = nullptr;
      const double v = std::strtod(copy.c_str(), &end);
      // strtod follows the C locale settings; if it stops before the end of the copy, the number
      // is refused rather than cut short.
      if (end != copy.c_str() + copy.size()) return std::nullopt;
      at_ = i;
      return Value::real(v);
    }
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // An integer outside the 64-bit range, such as 9223372036854775808, fails here, and the INSERT
    // keeps its literals instead of getting a changed value.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    at_ = i;
    return Value::integer(v);
  }

  std::string_view s_;
  std::size_t at_;
};

// The end of "values" as a whole word, searched from `from`; none without one.
std::optional<std::size_t> find_values(std::string_view s, std::size_t from) {
  // The neighbouring bytes decide whether it is a whole word: values_log and old_values are passed
  // over, while values( matches. The returned offset is just behind the word, where the row is
  // expected.
  for (std::size_t at = from; at + 6 <= s.size(); ++at) {
    if (!starts_with_folded(s, at, "values")) continue;
    const bool before_ok = at == 0 || !word_byte(s[at - 1]);
    const bool after_ok = at + 6 == s.size() || !word_byte(s[at + 6]);
    if (before_ok && after_ok) return at + 6;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> show_rewrite(std::string_view sql) {
  // The second trim removes space that stood before the semicolons: "SHOW TRIGGERS ; " becomes
  // "SHOW TRIGGERS".
  const std::string_view normalized = trim_unicode(strip_semicolons(trim_unicode(sql)));
  // Only SHOW texts are rewritten; others are not folded, so a huge statement
  // is not copied for this test.
  if (!starts_with_folded(normalized, 0, "show")) return std::nullopt;
  const std::string folded = lower(normalized);
  constexpr std::string_view kShowTriggers = "show triggers";
  if (folded.size() >= kShowTriggers.size() && folded.starts_with(kShowTriggers)) {
    std::string_view rest = std::string_view(folded).substr(kShowTriggers.size());
    while (!rest.empty() && ascii_space(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) return fmt::format("{} ORDER BY trigger_name", kTriggerQuery);
    if (!rest.starts_with("on ")) return std::nullopt;
    const std::string_view name = rewrite_trim_ascii(strip_semicolons(rewrite_trim_ascii(rest.substr(3))));
    if (name.empty()) return std::nullopt;
    // The name goes inside a quoted SQL literal, so its quotes are doubled; a lone quote would end
    // the literal early. The name was folded with the rest of the text, and the query applies
    // LOWER to both sides, so ASCII case does not matter.
    std::string quoted;
    for (char c : name) {
      quoted += c;
      if (c == '\'') quoted += '\'';
    }
    return fmt::format("{} WHERE LOWER(event_object_table) = LOWER('{}') ORDER BY trigger_name",
                       kTriggerQuery, quoted);
  }
  // This is an exact match after folding, so extra words or a doubled inner space leave the text
  // as it was.
  if (folded == "show materialized views") return std::string(kMatviewQuery);
  return std::nullopt;
}

// INSERT INTO t VALUES (1, 'a') becomes INSERT INTO t VALUES ($1, $2) with the parameters 1 and a.
// Expressions, several rows and trailing clauses lead to no rewrite.
std::optional<ParameterizedInsert> parameterize_insert(std::string_view sql) {
  if (sql.empty() || (sql[0] != 'i' && sql[0] != 'I')) return std::nullopt;
  if (!starts_with_folded(sql, 0, "insert")) return std::nullopt;
  std::size_t at = 6;
  const std::size_t spaces = at;
  while (at < sql.size() && ascii_space(sql[at])) ++at;
  if (at == spaces || !starts_with_folded(sql, at, "into")) return std::nullopt;
  at += 4;
  if (at >= sql.size() || !ascii_space(sql[at])) return std::nullopt;
  const std::optional<std::size_t> head_end = find_values(sql, at + 1);
  if (!head_end) return std::nullopt;

  RowReader row(sql, *head_end);
  row.skip_space();
  if (!row.take('(')) return std::nullopt;
  std::vector<Value> params;
  for (;;) {
    row.skip_space();
    std::optional<Value> value = row.literal();
    // An empty row () also ends here, so a rewritten INSERT has at least one parameter.
    if (!value) return std::nullopt;
    params.push_back(std::move(*value));
    row.skip_space();
    if (row.take(')')) break;
    if (!row.take(',')) return std::nullopt;
  }
  // The loop condition guarantees a space or a semicolon at the cursor, so every turn advances.
  while (!row.at_end() && (ascii_space(sql[row.position()]) || sql[row.position()] == ';')) {
    row.skip_space();
    row.take(';');
  }
  // Anything left over, such as a second row or RETURNING, changes the meaning of the statement
  // and must not be dropped.
  if (!row.at_end()) return std::nullopt;

  // The head is copied byte for byte up to the end of VALUES, so different spacing or case there
  // gives a different text. Spacing inside the row and trailing semicolons are normalised away.
  std::string text(sql.substr(0, *head_end));
  text += " (";
  // Numbering starts at 1 and follows the order of the row, so $n belongs to params[n - 1].
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("${}", i + 1);
  }
  text += ')';
  return ParameterizedInsert{std::move(text), std::move(params)};
}

}  // namespace orvanta::sql::session
