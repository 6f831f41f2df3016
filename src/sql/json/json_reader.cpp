// Recursive-descent reader of JSON text; nesting is bounded by the caller's
// depth limit (kJsonMaxDepth for SQL).
#include <fmt/core.h>

#include <cstring>

#include "sql/json/json_text.h"

namespace orvanta::sql {

namespace {

// Both the number of bytes the reader lets pass between two tests of the cancel flag and the size
// of the pieces json_string_from_bytes copies.
constexpr std::size_t kChunk = 8192;
constexpr std::size_t kInitialStack = 8;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool json_is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point up to 0x10FFFF that is no surrogate; escape() has ruled surrogates out
// before calling. The first byte carries the length and the top bits, each later byte six more
// bits: 0x20AC takes the third branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence at s[i] (lead byte >= 0x80), or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  const unsigned char c = b(0);
  // The bound is tested before the byte is read, so a sequence cut off by the end of the text
  // yields 0 and nothing past the view is touched.
  const auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only spell code points below 0x80 in two bytes; they
  // reach the final return 0, as does a stray continuation byte.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // With lead F0 a second byte below 0x90 would encode less than 0x10000 (overlong); with lead
    // F4 one from 0x90 up would pass 0x10FFFF, the last code point.
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

struct Failure {
  const char* what;
  std::size_t end;  // bytes read when the failure was seen
};

// Parsing methods return true with pos_ just past what they read, or false after recording the
// reason in fail_; callers pass false straight up, and only read_document turns it into an
// SqlError. Results travel on values_ rather than through return values. An instance serves one
// read, since neither the position nor the stacks are reset.
class Reader {
 public:
  // Room for the values and keys of a small document up front, so that the
  // stacks do not grow one step at a time.
  Reader(std::string_view text, CancelPoll& poll, int max_depth)
      : s_(text), poll_(poll), max_depth_(max_depth) {
    values_.reserve(kInitialStack);
  }

  Result<JsonValue, SqlError> read_document() {
    if (poll_.tripped()) return std::unexpected(cancelled_error());
    // finish() runs only after a value was read. When both succeed, values_ holds exactly one
    // entry, the root, because every container has replaced its children by itself.
    if (!value(0) || !finish()) return std::unexpected(error());
    return std::move(values_.back());
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  void skip_space() {
    while (!at_end() && is_json_space(s_[pos_])) ++pos_;
  }
  // Fails with `what`, counting the byte at the position as read.
  bool fail_here(const char* what) {
    fail_ = Failure{what, at_end() ? pos_ : pos_ + 1};
    return false;
  }
  bool fail_eof(const char* what) {
    fail_ = Failure{what, s_.size()};
    return false;
  }
  // The buffered-reader refill: the cancel flag is tested once per chunk.
  bool check_cancel() {
    // next_check_ starts at 0, so the first call tests the flag; a test at position 10 puts the
    // next one at 8202 or later. Without a token there is nothing to test.
    if (poll_.token == nullptr || pos_ < next_check_) return true;
    next_check_ = pos_ + kChunk;
    if (poll_.tripped()) {
      // Tells error() that this stop was a cancellation, so that it returns cancelled_error() and
      // not a syntax message built from fail_.
      interrupted_ = true;
      fail_ = Failure{"interrupted", pos_};
      return false;
    }
    return true;
  }

  bool finish() {
    skip_space();
    if (!at_end()) return fail_here("trailing characters");
    return true;
  }

  // Reads one value and pushes it on the value stack.
  bool value(int depth) {
    // `depth` is the number of containers already open around this value. Scalars ignore it; '['
    // and '{' pass depth + 1. With a limit of 1, [1] is read, while [[1]] fails at its second
    // bracket.
    if (!check_cancel()) return false;
    skip_space();
    if (at_end()) return fail_eof("EOF while parsing a value");
    const char c = s_[pos_];
    switch (c) {
      case 'n': return literal("null", JsonValue::null());
      case 't': return literal("true", JsonValue::boolean(true));
      case 'f': return literal("false", JsonValue::boolean(false));
      case '"': {
        std::string str;
        if (!string(str)) return false;
        values_.push_back(JsonValue::string(std::move(str)));
        return true;
      }
      case '[': return array(depth + 1);
      case '{': return object(depth + 1);
      default:
        if (c == '-' || json_is_digit(c)) return number();
        return fail_here("expected value");
    }
  }

  // The byte after the word is not looked at here: in "nullx" the literal succeeds, and the 'x' is
  // refused by finish() or by the enclosing container.
  bool literal(std::string_view word, JsonValue v) {
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (at_end()) return fail_eof("EOF while parsing a value");
      if (s_[pos_] != word[k]) return fail_here("expected ident");
      ++pos_;
    }
    values_.push_back(std::move(v));
    return true;
  }

  // Only checks the grammar and keeps the lexeme as text. Nothing is converted here, so a 30-digit
  // integer or 1e400 is neither rounded nor refused by the reader.
  bool number() {
    const std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    const auto digits = [&] {
      const std::size_t from = pos_;
      while (!at_end() && json_is_digit(s_[pos_])) ++pos_;
      return pos_ - from;
    };
    if (at_end()) return fail_eof("EOF while parsing a value");
    // A leading zero must stand alone before the fraction or exponent: 0, -0 and 0.5 pass, 01
    // fails at the 1.
    if (s_[pos_] == '0') {
      ++pos_;
      if (!at_end() && json_is_digit(s_[pos_])) return fail_here("invalid number");
    } else if (digits() == 0) {
      return fail_here("invalid number");
    }
    if (!at_end() && s_[pos_] == '.') {
      ++pos_;
      // At least one digit must follow the point. "1." at the end of the text is reported as an
      // EOF, "1.x" as an invalid number at the x; the exponent below is treated the same way.
      if (digits() == 0) return at_end() ? fail_eof("EOF while parsing a value") : fail_here("invalid number");
    }
    if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) return at_end() ? fail_eof("EOF while parsing a value") : fail_here("invalid number");
    }
    values_.push_back(JsonValue::number(std::string(s_.substr(start, pos_ - start))));
    return true;
  }

  // Reads exactly four hex digits, the first being the most significant: 00e9 gives 14 * 16 + 9 =
  // 233. On success pos_ is past the fourth digit.
  bool hex4(std::uint32_t& cp) {
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail_eof("unexpected end of hex escape");
      const int h = hex_value(s_[pos_]);
      if (h < 0) return fail_here("unexpected end of hex escape");
      cp = cp * 16 + static_cast<std::uint32_t>(h);
      ++pos_;
    }
    return true;
  }

  // Entered with pos_ on the byte after the backslash. One-byte escapes leave the switch and are
  // stepped over by the shared ++pos_ at the end; the 'u' case returns by itself because hex4 has
  // already moved past its digits.
  bool escape(std::string& out) {
    if (at_end()) return fail_eof("EOF while parsing a string");
    const char e = s_[pos_];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        ++pos_;
        std::uint32_t cp;
        if (!hex4(cp)) return false;
        // A low surrogate is valid only as the second half of a pair, which the branch below
        // consumes, so one met here has no partner.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_eof_at("invalid unicode code point");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
            return fail_eof_at("lone leading surrogate in hex escape");
          }
          pos_ += 2;
          std::uint32_t low;
          if (!hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail_eof_at("lone leading surrogate in hex escape");
          // Each half carries ten bits above the base 0x10000. For D83D DE00: 0x10000 + (0x3D <<
          // 10) + 0x200 = 0x1F600, appended as one four-byte sequence instead of two encoded
          // surrogates.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        return true;
      }
      default: return fail_here("invalid escape");
    }
    ++pos_;
    return true;
  }
  // Fails at the bytes read so far (the escape just consumed).
  bool fail_eof_at(const char* what) {
    fail_ = Failure{what, pos_};
    return false;
  }

  // Bytes from `from` up to the string's closing quote (or the text's end):
  // no decoded string is longer, as every escape decodes to fewer bytes.
  std::size_t quoted_extent(std::size_t from) const {
    for (std::size_t at = from;;) {
      const void* quote = std::memchr(s_.data() + at, '"', s_.size() - at);
      // With no closing quote the string will fail later anyway; the rest of the text is still an
      // upper bound for what is decoded before that.
      if (quote == nullptr) return s_.size() - from;
      const std::size_t q = static_cast<std::size_t>(static_cast<const char*>(quote) - s_.data());
      std::size_t k = q;
      while (k > from && s_[k - 1] == '\\') --k;
      // A quote closes the string when an even number of backslashes stands before it, since these
      // pair up as escaped backslashes. In \"a" the quote at offset 1 has one backslash and is
      // skipped; the one at offset 3 has none, so the extent is 3.
      if ((q - k) % 2 == 0) return q - from;
      at = q + 1;
    }
  }

  bool string(std::string& out) {
    // Must be entered with pos_ on the opening quote, for object keys as well as for values. Both
    // callers pass an empty `out`, which the single reservation below counts on.
    const std::size_t first = ++pos_;  // past the opening quote
    while (true) {
      if (!check_cancel()) return false;
      // Copy the run of plain bytes at once.
      const std::size_t run = pos_;
      while (!at_end()) {
        const auto c = static_cast<unsigned char>(s_[pos_]);
        // Bytes from 0x80 up end the run because they must pass utf8_sequence before they are
        // copied; the other three cases end the string, start an escape or are an error.
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      // A string of more than one run gets its whole room before its first
      // byte: growing step by step would free blocks holding its head, and a
      // string can be a secret the caller wipes (a stored atom's text).
      if (run == first && !at_end() && s_[pos_] != '"')
        out.reserve(pos_ - first + quoted_extent(pos_));
      out.append(s_.data() + run, pos_ - run);
      if (at_end()) return fail_eof("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        ++pos_;
        if (!escape(out)) return false;
        continue;
      }
      if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      const std::size_t n = utf8_sequence(s_, pos_);
      if (n == 0) return fail_here("invalid unicode code point");
      out.append(s_.data() + pos_, n);
      pos_ += n;
    }
  }

  // The values pushed since `start`, moved off the stack.
  JsonValue::Array take_values(std::size_t start) {
    JsonValue::Array items(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(start)),
                           std::make_move_iterator(values_.end()));
    // Removes the moved-from entries. If they stayed, the enclosing container would gather them as
    // elements of its own.
    values_.resize(start);
    return items;
  }

  bool array(int depth) {
    // Tested before the bracket is consumed and before any recursion, which bounds the call stack
    // for deeply nested input.
    if (depth > max_depth_) return fail_here("recursion limit exceeded");
    ++pos_;
    // Marks where this array's elements begin on the shared stack. For [1,[2,3]] the outer mark is
    // 0 and the inner one 1; the inner array folds 2 and 3 into one entry, leaving two entries for
    // the outer array to take.
    const std::size_t start = values_.size();
    skip_space();
    if (at_end()) return fail_eof("EOF while parsing a list");
    if (s_[pos_] == ']') {
      ++pos_;
      values_.push_back(JsonValue::array({}));
      return true;
    }
    while (true) {
      if (!value(depth)) return false;
      skip_space();
      if (at_end()) return fail_eof("EOF while parsing a list");
      const char c = s_[pos_];
      if (c == ']') {
        ++pos_;
        break;
      }
      if (c != ',') return fail_here("expected `,` or `]`");
      ++pos_;
      skip_space();
      // Without this test value() would meet the bracket and report the less helpful "expected
      // value".
      if (!at_end() && s_[pos_] == ']') return fail_here("trailing comma");
    }
    JsonValue::Array items = take_values(start);
    values_.push_back(JsonValue::array(std::move(items)));
    return true;
  }

  bool object(int depth) {
    if (depth > max_depth_) return fail_here("recursion limit exceeded");
    ++pos_;
    const std::size_t start = values_.size();
    // Keys have a stack of their own and need their own mark, because an enclosing object's
    // current key is still waiting there while its value is read.
    const std::size_t key_start = keys_.size();
    // Done on the first object rather than in the constructor, so a text without objects allocates
    // nothing for keys.
    if (keys_.capacity() == 0) keys_.reserve(kInitialStack);
    skip_space();
    if (at_end()) return fail_eof("EOF while parsing an object");
    if (s_[pos_] == '}') {
      ++pos_;
      values_.push_back(JsonValue::object(JsonObject()));
      return true;
    }
    while (true) {
      if (at_end()) return fail_eof("EOF while parsing an object");
      if (s_[pos_] != '"') return fail_here("key must be a string");
      std::string key;
      if (!string(key)) return false;
      keys_.push_back(std::move(key));
      skip_space();
      if (at_end()) return fail_eof("EOF while parsing an object");
      if (s_[pos_] != ':') return fail_here("expected `:`");
      ++pos_;
      if (!value(depth)) return false;
      skip_space();
      if (at_end()) return fail_eof("EOF while parsing an object");
      const char c = s_[pos_];
      if (c == '}') {
        ++pos_;
        break;
      }
      if (c != ',') return fail_here("expected `,` or `}`");
      ++pos_;
      skip_space();
      if (!at_end() && s_[pos_] == '}') return fail_here("trailing comma");
    }
    JsonObject::Members members;
    members.reserve(keys_.size() - key_start);
    for (std::size_t i = key_start; i < keys_.size(); ++i) {
      // The n-th key since key_start belongs to the n-th value since start. In {"a":{"b":1,"c":2}}
      // the inner object has key_start 1 and start 0, so keys_[1] "b" takes values_[0] and
      // keys_[2] "c" takes values_[1].
      members.push_back(JsonMember{std::move(keys_[i]), std::move(values_[start + (i - key_start)])});
    }
    keys_.resize(key_start);
    values_.resize(start);
    // Members are handed over in text order with repeated keys still among them; the reader itself
    // does not look for duplicates. Both stacks are cut back first, so the finished object lands
    // where its first value stood.
    values_.push_back(JsonValue::object(JsonObject::from_unsorted(std::move(members))));
    return true;
  }

  SqlError error() const {
    // Cancellation wins over a syntax error, even when the flag was raised after the last periodic
    // check.
    if (interrupted_ || poll_.tripped()) return cancelled_error();
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < fail_.end && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return invalid_value(
        fmt::format("invalid JSON: {} at line {} column {}", fail_.what, line, fail_.end - line_start));
  }

  // Borrowed: the text must outlive the reader. The finished tree does not depend on it, as
  // strings and number lexemes are copied out.
  std::string_view s_;
  CancelPoll& poll_;
  int max_depth_;  // containers may nest this deep
  std::size_t pos_ = 0;
  std::size_t next_check_ = 0;
  bool interrupted_ = false;
  Failure fail_{"", 0};
  // Values and keys read but not yet gathered into their container.
  std::vector<JsonValue> values_;
  std::vector<std::string> keys_;
};

}  // namespace

Result<JsonValue, SqlError> json_parse_text(std::string_view text, CancelPoll& poll, int max_depth) {
  return Reader(text, poll, max_depth).read_document();
}

Result<std::string, SqlError> json_string_from_bytes(std::string_view bytes, CancelPoll& poll) {
  // Bytes are copied unchanged and not checked as UTF-8. With a token the copy goes piecewise,
  // testing for cancellation before each piece: 10000 bytes go as 8192 and then 1808, since substr
  // stops at the end.
  if (poll.token == nullptr) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    ORV_CHECK(poll.check());
    out.append(bytes.substr(at, kChunk));
  }
  return out;
}

}  // namespace orvanta::sql
