// String and miscellaneous functions. Positions and lengths of TEXT count
// characters (UTF-8 lead bytes), of BLOB bytes; case mapping is ASCII only.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "sql/eval/collation.h"
#include "sql/eval/function_call.h"
#include "sql/eval/operators.h"
#include "sql/eval/siphash.h"
#include "sql/fts/text_search.h"
#include "sql/value/value_compare.h"
#include "sql/value/value_text.h"

namespace orvanta::sql::eval {
namespace {

using frontend::BinaryOperator;

// TEXT comes back byte for byte; other types go through value_to_text, which can fail, so callers
// wrap this in ORV_TRY. The callers also test for NULL beforehand, because NULL has its own answer
// there and must not be rendered as text.
Result<std::string, SqlError> text_of(const Value& v, const FunctionCall& c) {
  if (v.is(TypeTag::Text)) return std::string(v.as_text());
  return value_to_text(v, c.env.scope.interrupt);
}

// UTF-8 continuation bytes have 10 as their top two bits (0x80 to 0xBF). In "é", bytes C3 A9, C3
// masks to C0 and is a lead byte, while A9 masks to 80 and is a continuation.
bool is_continuation(char ch) { return (static_cast<unsigned char>(ch) & 0xC0U) == 0x80U; }

// Malformed text is not an error: a stray continuation byte simply adds nothing to the count.
std::int64_t char_count(std::string_view s) {
  return static_cast<std::int64_t>(std::count_if(s.begin(), s.end(), [](char ch) { return !is_continuation(ch); }));
}

// Byte offset of the character with index `chars` (the end when past it).
std::size_t byte_of_char(std::string_view s, std::int64_t chars) {
  // Counts `chars` down at lead bytes only. In "aéb" (61 C3 A9 62) with chars = 2, the lead bytes
  // at 0 and 1 bring it to zero, the continuation at 2 is passed over, and offset 3 is returned. A
  // negative count would not meet zero and would run to the end.
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    if (!is_continuation(s[i])) {
      if (chars == 0) return i;
      --chars;
    }
  }
  return s.size();
}

// Both arguments are in characters and must not be negative; values past the end are cut to what
// is there.
std::string_view take_chars(std::string_view s, std::int64_t begin, std::int64_t count) {
  const std::size_t from = byte_of_char(s, begin);
  // The second search starts at `from`, so it counts only the wanted characters, and its result is
  // relative and has to be added back.
  const std::size_t to = from + byte_of_char(s.substr(from), count);
  return s.substr(from, to - from);
}

// Length of the UTF-8 character starting at byte i (1 for a stray byte).
std::size_t char_len_at(std::string_view s, std::size_t i) {
  // Starting from 1 guarantees progress: the trimming loops advance by this length and would hang
  // on a zero.
  std::size_t n = 1;
  while (i + n < s.size() && is_continuation(s[i + n])) ++n;
  return n;
}

// The collation of the first argument expression that carries one.
std::optional<Collation> exprs_collation(const FunctionCall& c) {
  // Argument order outranks the kind of collation. Within one expression an explicit collation
  // beats the column's, but a column collation on the first argument still beats an explicit one
  // on the second.
  for (const Expr& e : c.exprs) {
    if (auto explicit_c = expr_explicit_collation(e)) return explicit_c;
    if (c.env.scope.columns != nullptr) {
      if (auto column_c = expr_column_collation(e, *c.env.scope.columns)) return column_c;
    }
  }
  return std::nullopt;
}

// The collation applies only when both values are TEXT; a mixed pair falls back to the ordinary <
// operator. An answer that is not a TRUE boolean, such as NULL, counts as "not less".
Result<bool, SqlError> value_less_than(const Value& x, const Value& y, std::optional<Collation> collation,
                                       const FunctionCall& c) {
  if (collation && x.is(TypeTag::Text) && y.is(TypeTag::Text)) {
    return compare_text_collated(collation, x.as_text(), y.as_text()) < 0;
  }
  const Value r = ORV_TRY(eval_binary_op(x, BinaryOperator::Lt, y, c.env.scope.interrupt));
  return r.is(TypeTag::Boolean) && r.as_boolean();
}

// NULL arguments are skipped, so the result is NULL only when no argument has a value. The
// comparison is strict in both directions, so among equal values the earliest argument is
// returned. `best` points into c.args, and nothing is copied before the return.
Result<Value, SqlError> greatest_least_fold(const FunctionCall& c, bool greatest) {
  const std::optional<Collation> collation = exprs_collation(c);
  const Value* best = nullptr;
  for (const Value& v : c.args) {
    if (v.is_null()) continue;
    if (best == nullptr) {
      best = &v;
      continue;
    }
    const bool replace = greatest ? ORV_TRY(value_less_than(*best, v, collation, c))
                                  : ORV_TRY(value_less_than(v, *best, collation, c));
    if (replace) best = &v;
  }
  return best == nullptr ? Value::null() : *best;
}

// Unlike the fold above, a single NULL makes the whole result NULL, and this is settled before any
// comparison can fail. At least one argument is required, since args[0] is read unconditionally.
Result<Value, SqlError> min_max_fold(const FunctionCall& c, bool max) {
  for (const Value& v : c.args) {
    if (v.is_null()) return Value::null();
  }
  const std::optional<Collation> collation = exprs_collation(c);
  const Value* best = &c.args[0];
  for (const Value& v : c.args.subspan(1)) {
    const bool less = ORV_TRY(value_less_than(*best, v, collation, c));
    // Ties differ by direction: max keeps the earlier of two equal values, while min moves on to
    // the later one because "not less" includes equal. The same holds for pairs whose comparison
    // gives no TRUE answer.
    if (max ? less : !less) best = &v;
  }
  return *best;
}

enum class TrimSide : std::uint8_t { Both, Start, End };

Result<Value, SqlError> trim_body(const FunctionCall& c, TrimSide side) {
  if (c.args[0].is_null()) return Value::null();
  const std::string text = ORV_TRY(text_of(c.args[0], c));
  std::string set = " ";
  // Without a second argument only the space character is trimmed; tabs and newlines stay.
  if (c.args.size() == 2) {
    if (c.args[1].is_null()) return Value::null();
    set = ORV_TRY(text_of(c.args[1], c));
  }
  // Membership compares whole characters: a character is in the set when its
  // bytes occur in `set` starting at a character boundary.
  auto in_set = [&set](std::string_view ch) {
    // Stepping by whole characters keeps "é" (C3 A9) in the set from matching "©" (C2 A9) through
    // their shared last byte. An empty set matches nothing, so the text is returned unchanged.
    for (std::size_t i = 0; i < set.size(); i += char_len_at(set, i)) {
      if (std::string_view(set).substr(i, char_len_at(set, i)) == ch) return true;
    }
    return false;
  };
  std::size_t begin = 0;
  std::size_t end = text.size();
  if (side != TrimSide::End) {
    while (begin < end) {
      const std::size_t n = char_len_at(text, begin);
      if (!in_set(std::string_view(text).substr(begin, n))) break;
      begin += n;
    }
  }
  if (side != TrimSide::Start) {
    // The end is walked back one character at a time: from the last byte, back over continuation
    // bytes to the lead byte, then the whole character is tested. Stopping at `begin` keeps this
    // from re-entering what the first loop removed; if that loop took everything, begin equals end
    // and the result is empty.
    while (end > begin) {
      std::size_t start = end - 1;
      while (start > begin && is_continuation(text[start])) --start;
      if (!in_set(std::string_view(text).substr(start, end - start))) break;
      end = start;
    }
  }
  return Value::text(std::string_view(text).substr(begin, end - begin));
}

// There is no coercion: a REAL or a numeric string is a type mismatch.
Result<std::int64_t, SqlError> substr_int_arg(const Value& v) {
  if (!v.is(TypeTag::Integer)) return std::unexpected(type_mismatch("INTEGER", v));
  return v.as_integer();
}

// (begin, count) of a 1-based window over `total` elements; signed and
// saturating so that extreme starts and lengths cannot wrap.
std::pair<std::int64_t, std::int64_t> substr_window(std::int64_t total, std::int64_t start,
                                                    std::int64_t length) {
  std::int64_t begin = 0;
  std::int64_t len = length;
  if (start > 0) {
    begin = start - 1;
  } else if (start == 0) {
    // Position 0 lies just before the first character and uses up one unit of length: over
    // "hello", start 0 with length 3 gives "he".
    len = length > 0 ? length - 1 : length;
  } else {
    // A negative start counts from the end: -3 over 5 elements gives begin 2, "llo".
    const std::int64_t b = start + total;  // start < 0 and total >= 0: no overflow
    if (b >= 0) {
      begin = b;
    } else if (length < 0) {
      len = 0;
    } else {
      // The part of the window before the first element is paid for out of the length. Start -7,
      // length 4 over "hello" gives b = -2 and len = 2, so "he". If len turns negative here, begin
      // is 0 and the block below yields an empty window.
      len = length + b;  // length >= 0 and b < 0: no overflow
    }
  }
  // A negative length selects the elements before the start. Start 4, length -2 over "hello" has
  // begin 3, moves it to 1 and takes 2, giving "el". INT64_MIN cannot be negated, so it is treated
  // as "everything before".
  if (len < 0) {
    const std::int64_t n = len == std::numeric_limits<std::int64_t>::min() ? begin : std::min(begin, -len);
    begin -= n;
    len = n;
  }
  // Clamping has to follow the reversal. Start 7, length -3 over "hello" goes from begin 6 to 3
  // and still yields "lo"; clamping first would shift the window. The returned pair satisfies 0 <=
  // begin <= total and 0 <= count <= total - begin, which the callers rely on.
  begin = std::min(begin, total);
  return {begin, std::min(total - begin, len)};
}

// Without a length the window runs to the end, whatever the start (reading
// "no length" as INT64_MAX would lose characters for the most negative start).
std::pair<std::int64_t, std::int64_t> substr_to_end(std::int64_t total, std::int64_t start) {
  std::int64_t begin = 0;
  // Start 0 keeps begin at 0 and returns everything, as does a negative start reaching past the
  // front: -9 over 5 elements is raised from -4 to 0.
  if (start > 0) begin = std::min(start - 1, total);
  else if (start < 0) begin = std::max<std::int64_t>(start + total, 0);  // total >= 0: no overflow
  return {begin, total - begin};
}

// Covers the 26 letters beginning at `from`. Bytes of multi-byte UTF-8 characters fall outside
// that range whether char is signed or not, so they stay intact and the length does not change.
void ascii_map(std::string& s, char from, char to) {
  for (char& ch : s) {
    if (ch >= from && ch <= static_cast<char>(from + 25)) ch = static_cast<char>(ch - from + to);
  }
}

struct RandomState {
  std::uint64_t state = 0;
  bool seeded = false;
};
// Each thread has its own generator, so fn_random needs no lock, and each thread seeds itself on
// its first call.
thread_local RandomState random_state;

}  // namespace

Result<Value, SqlError> fn_greatest(const FunctionCall& c) { return greatest_least_fold(c, true); }
Result<Value, SqlError> fn_least(const FunctionCall& c) { return greatest_least_fold(c, false); }
Result<Value, SqlError> fn_max(const FunctionCall& c) { return min_max_fold(c, true); }
Result<Value, SqlError> fn_min(const FunctionCall& c) { return min_max_fold(c, false); }

// NULLIF(a, b): NULL when a = b holds, else a. A call rather than a CASE, so
// that a is evaluated once: a volatile call or a subquery in it runs once and
// the comparison and the answer see the same value.
Result<Value, SqlError> fn_nullif(const FunctionCall& c) {
  const Value& a = c.args[0];
  const Value& b = c.args[1];
  // Both cases are answered by `a`: if a is NULL the result is NULL, and if only b is NULL,
  // equality cannot hold.
  if (a.is_null() || b.is_null()) return a;
  // The collation depends on the argument expressions as well as the values, so c.exprs must line
  // up with c.args here.
  const auto collation =
      text_comparison_collation(a, b, c.exprs[0], c.exprs[1], c.env.scope.column_map());
  const Value equal =
      ORV_TRY(eval_comparison_collated(a, BinaryOperator::Eq, b, collation, c.env.scope.interrupt));
  if (equal.is(TypeTag::Boolean) && equal.as_boolean()) return Value::null();
  return a;
}

Result<Value, SqlError> fn_random(const FunctionCall&) {
  RandomState& rs = random_state;
  if (!rs.seeded) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    // The thread id goes into the seed beside the clock so that threads seeding in the same
    // microsecond start from different input.
    const auto thread_id = static_cast<std::uint64_t>(pthread_self());
    std::uint8_t seed[16];
    // Bytes 0 to 7 hold the clock and 8 to 15 the thread id, lowest byte first, independent of the
    // machine's byte order.
    for (int i = 0; i < 8; ++i) {
      seed[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(now) >> (8 * i));
      seed[8 + i] = static_cast<std::uint8_t>(thread_id >> (8 * i));
    }
    rs.state = siphash13(0, 0, seed);
    rs.seeded = true;
  }
  // The state moves by a fixed odd step modulo 2^64, so it repeats only after 2^64 calls. The
  // mixing below works on a copy; unsigned wraparound is intended throughout.
  rs.state += 0x9E3779B97F4A7C15ULL;
  std::uint64_t z = rs.state;
  z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
  z ^= z >> 31U;
  const auto out = static_cast<std::int64_t>(z);
  // INT64_MIN is the one value without a positive counterpart; mapping it to INT64_MAX means the
  // result can always be negated.
  return Value::integer(out == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max()
                                                                         : out);
}

Result<Value, SqlError> fn_instr(const FunctionCall& c) {
  if (c.args[0].is_null() || c.args[1].is_null()) return Value::null();
  const std::string hay = ORV_TRY(text_of(c.args[0], c));
  const std::string needle = ORV_TRY(text_of(c.args[1], c));
  const std::size_t at = hay.find(needle);
  if (at == std::string::npos) return Value::integer(0);
  // The search yields a byte offset, so the prefix is recounted in characters: "b" in "aéb" is at
  // byte 3, the prefix "aé" has 2 characters, and the answer is 3. An empty needle is found at 0
  // and gives 1.
  return Value::integer(char_count(std::string_view(hay).substr(0, at)) + 1);
}

Result<Value, SqlError> fn_replace(const FunctionCall& c) {
  if (c.args[0].is_null() || c.args[1].is_null()) return Value::null();
  const std::string text = ORV_TRY(text_of(c.args[0], c));
  const std::string from = ORV_TRY(text_of(c.args[1], c));
  // This precedes the NULL test on the replacement, so an empty pattern returns the text even when
  // the third argument is NULL. It also protects the loops below, which would not advance on an
  // empty pattern.
  if (from.empty()) return Value::text(text);
  if (c.args[2].is_null()) return Value::null();
  const std::string to = ORV_TRY(text_of(c.args[2], c));
  // Size the result first: each occurrence changes the length by the same
  // amount, so an oversize result is refused before anything is built.
  std::size_t hits = 0;
  // Hits do not overlap: "aa" occurs once in "aaa". The building loop must step the same way, or
  // the computed size would be off.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + from.size())) ++hits;
  if (to.size() > from.size()) {
    // The product of hits and growth can exceed 64 bits, so it is computed in 128 and capped
    // before narrowing; a wrapped value could pass the size check. A replacement that is no longer
    // than the pattern cannot enlarge the text and needs no check.
    const unsigned __int128 grown =
        text.size() + static_cast<unsigned __int128>(hits) * (to.size() - from.size());
    constexpr unsigned __int128 kCap = std::numeric_limits<std::size_t>::max();
    ORV_TRY(check_result_size(static_cast<std::size_t>(std::min(grown, kCap))));
  }
  std::string out;
  // Subtracting first cannot go below zero, since the hits are disjoint parts of the text.
  // "banana" with "an" to "xyz" gives 6 - 4 + 6 = 8, the length of "bxyzxyza".
  out.reserve(text.size() - hits * from.size() + hits * to.size());
  std::size_t pos = 0;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, pos)) {
    out.append(text, pos, at - pos);
    out += to;
    pos = at + from.size();
  }
  out.append(text, pos);
  return Value::text(out);
}

Result<Value, SqlError> fn_trim(const FunctionCall& c) { return trim_body(c, TrimSide::Both); }
Result<Value, SqlError> fn_ltrim(const FunctionCall& c) { return trim_body(c, TrimSide::Start); }
Result<Value, SqlError> fn_rtrim(const FunctionCall& c) { return trim_body(c, TrimSide::End); }

Result<Value, SqlError> fn_substr(const FunctionCall& c) {
  // A NULL in any position wins over a type error in another, because the integer checks come
  // after.
  for (const Value& v : c.args) {
    if (v.is_null()) return Value::null();
  }
  const std::int64_t start = ORV_TRY(substr_int_arg(c.args[1]));
  std::optional<std::int64_t> length;
  if (c.args.size() == 3) length = ORV_TRY(substr_int_arg(c.args[2]));
  // One window rule serves both types; only the unit of `total` differs, bytes for BLOB and
  // characters for everything else.
  const auto window = [&](std::int64_t total) {
    return length ? substr_window(total, start, *length) : substr_to_end(total, start);
  };
  const Value& v = c.args[0];
  if (v.is(TypeTag::Blob)) {
    const auto bytes = v.as_blob();
    const auto [begin, count] = window(static_cast<std::int64_t>(bytes.size()));
    const auto first = bytes.begin() + begin;
    return Value::blob(Bytes(first, first + count));
  }
  const std::string text = ORV_TRY(text_of(v, c));
  const auto [begin, count] = window(char_count(text));
  return Value::text(take_chars(text, begin, count));
}

Result<Value, SqlError> fn_length(const FunctionCall& c) {
  const Value& v = c.args[0];
  if (v.is_null()) return Value::null();
  if (v.is(TypeTag::Text)) return Value::integer(char_count(v.as_text()));
  if (v.is(TypeTag::Blob)) return Value::integer(static_cast<std::int64_t>(v.as_blob().size()));
  // The length of a document is its number of lexemes.
  if (v.is(TypeTag::TsVector)) return Value::integer(ORV_TRY(fts::tsvector_lexeme_count(v.shared_bytes())));
  const std::string text = ORV_TRY(text_of(v, c));
  return Value::integer(char_count(text));
}

Result<Value, SqlError> fn_lower(const FunctionCall& c) {
  if (c.args[0].is_null()) return Value::null();
  std::string text = ORV_TRY(text_of(c.args[0], c));
  ascii_map(text, 'A', 'a');
  return Value::text(text);
}

Result<Value, SqlError> fn_upper(const FunctionCall& c) {
  if (c.args[0].is_null()) return Value::null();
  std::string text = ORV_TRY(text_of(c.args[0], c));
  ascii_map(text, 'a', 'A');
  return Value::text(text);
}

}  // namespace orvanta::sql::eval
