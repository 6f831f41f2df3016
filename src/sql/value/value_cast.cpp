// Value::cast, the lossless column coercion and the CAST helpers.
#include "sql/value/value_cast.h"

#include <fmt/core.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "sql/value/value_extensions.h"
#include "sql/value/value_text.h"

namespace orvanta::sql {

namespace {

// 2^63 is exact as a double, while the largest int64 is not and would round up to it. Range tests
// therefore compare against this bound rather than against the integer limit.
constexpr double kCastTwo63 = 9223372036854775808.0;

// The largest code point listed is U+3000, so a white-space character takes at most three bytes in
// UTF-8. space_at and space_before rely on that limit.
bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Length of the white-space character starting at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  if (b(0) < 0x80) return is_unicode_space(b(0)) ? 1 : 0;
  if ((b(0) >> 5) == 6 && left >= 2) {
    return is_unicode_space(((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu)) ? 2 : 0;
  }
  if ((b(0) >> 4) == 14 && left >= 3) {
    const std::uint32_t cp = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    return is_unicode_space(cp) ? 3 : 0;
  }
  return 0;
}

// Length of the white-space character ending at s[end - 1], or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    const std::size_t start = end - len;
    // Continuation bytes are stepped over until the lead byte of the last character is found.
    if ((static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) continue;
    // The decoded length must reach exactly to `end`. For the bytes 20 A0 the walk stops at the
    // space with len 2, but space_at gives 1, so the stray A0 is not taken as part of a
    // white-space character.
    return space_at(s, start) == len ? len : 0;
  }
  return 0;
}

// Shared by parse_binary64 and parse_binary32. It does not skip surrounding white space, so
// callers that allow it trim first.
template <class F>
std::optional<F> parse_float(std::string_view text) {
  std::string_view body = text;
  // from_chars takes a leading '-' but no '+', so one '+' is removed here. The next test then
  // refuses "++1" and "+-1", the latter of which from_chars would otherwise read as -1.
  const bool plus = !body.empty() && body.front() == '+';
  if (plus) body.remove_prefix(1);
  if (body.empty() || body.front() == '+' || (plus && body.front() == '-')) return std::nullopt;
  // from_chars accepts "nan(chars)"; the SQL syntax does not.
  if (body.back() == ')') return std::nullopt;
  F value{};
  const auto r = std::from_chars(body.data(), body.data() + body.size(), value,
                                 std::chars_format::general);
  // Tested before the error code because an out-of-range number still sets ptr past its whole
  // text: "1e400" goes on to the strtod branch, while "1e400x" is refused here.
  if (r.ptr != body.data() + body.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow reads as an infinity and underflow as zero, as decimal readers do.
    const std::string copy(body);
    const double d = std::strtod(copy.c_str(), nullptr);
    return static_cast<F>(d);
  }
  if (r.ec != std::errc()) return std::nullopt;
  return value;
}

// True when the magnitude without its trailing zero bits fits the 53-bit significand of a double.
// 2^53 + 1 is odd and needs 54 bits, so it fails; 2^53 + 2 shifts down to 2^52 + 1, which needs
// 53, so it passes.
bool exactly_representable_in_double(std::int64_t i) {
  // Negating in unsigned arithmetic keeps the smallest int64 defined: its magnitude 2^63 does not
  // fit the signed type.
  std::uint64_t m = i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
  // Zero must leave early: countr_zero would give 64, and a shift by the full width is undefined.
  if (m == 0) return true;
  m >>= std::countr_zero(m);
  return std::bit_width(m) <= 53;
}

// A decimal integer with an optional sign that prints back to the same text.
std::optional<std::int64_t> parse_canonical_integer(std::string_view text) {
  std::int64_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  // The round trip refuses spellings that the integer would not preserve: "007" prints as "7" and
  // "-0" as "0", so both give none.
  if (i64_to_text(v) != text) return std::nullopt;
  return v;
}

// The unit depends on the target: microseconds for TIME, days for DATE and INTERVAL, seconds for
// TIMESTAMP. The REAL conversion may round large integers; coerce_value_to_type checks for that
// itself.
std::optional<Value> cast_from_integer(std::int64_t i, TypeTag target) {
  switch (target) {
    case TypeTag::Real: return Value::real(static_cast<double>(i));
    case TypeTag::Boolean: return Value::boolean(i != 0);
    case TypeTag::Time:
      if (i < 0 || i > kTimeEndOfDay) return std::nullopt;
      return Value::time(i);
    case TypeTag::Date:
      // Both bounds are excluded because the int32 limits stand for the infinite dates; an
      // ordinary integer must not turn into one.
      if (i <= kDateNegInfinity || i >= kDateInfinity) return std::nullopt;
      return Value::date(static_cast<std::int32_t>(i));
    case TypeTag::Timestamp: {
      std::int64_t micros;
      // The overflow test also covers the infinities: neither int64 limit is a multiple of
      // 1000000, so no product can equal a timestamp sentinel.
      if (__builtin_mul_overflow(i, std::int64_t{1'000'000}, &micros)) return std::nullopt;
      return Value::timestamp(micros);
    }
    case TypeTag::Interval:
      if (i < INT32_MIN || i > INT32_MAX) return std::nullopt;
      return Value::interval(0, static_cast<std::int32_t>(i), 0);
    default: return std::nullopt;
  }
}

// INTEGER and REAL targets give none here. coerce_value_to_type parses those before calling this,
// and cast_text_to_integer is a separate entry point.
std::optional<Value> cast_from_text(std::string_view s, TypeTag target) {
  switch (target) {
    case TypeTag::Time: return ext::parse_time(s).transform(Value::time);
    case TypeTag::Date: return ext::parse_date(s).transform(Value::date);
    case TypeTag::Timestamp: return ext::parse_timestamp(s).transform(Value::timestamp);
    case TypeTag::Interval:
      return ext::parse_interval(s).transform([](Interval iv) { return Value::interval(iv); });
    case TypeTag::Json:
      // The parse only validates: the JSON value keeps the bytes of s as written, spacing
      // included.
      if (ext::parse_json_literal(s)) return Value::json(s);
      return std::nullopt;
    case TypeTag::Jsonb: return ext::parse_jsonb_literal(s).transform(Value::jsonb);
    default: return std::nullopt;
  }
}

// The sentinels are mapped first, since dividing them would give an ordinary day. For finite input
// the quotient is at most about 107 million days either way, so the narrowing to int32 cannot
// overflow.
std::optional<Value> timestamp_to_date(std::int64_t t) {
  if (t == kTimestampInfinity) return Value::date(kDateInfinity);
  if (t == kTimestampNegInfinity) return Value::date(kDateNegInfinity);
  std::int64_t days = t / kMicrosPerDay;
  // Division truncates toward zero, so a negative remainder needs one day less: -1 microsecond has
  // quotient 0 and belongs to day -1.
  if (t % kMicrosPerDay < 0) --days;
  return Value::date(static_cast<std::int32_t>(days));
}

std::optional<Value> date_to_timestamp_value(std::int32_t d) {
  return ext::date_to_timestamp(d).transform(Value::timestamp);
}

// Gives none when format_jsonb cannot produce text from the payload.
std::optional<Value> jsonb_to_text_value(const Value& v, bool as_json) {
  auto text = format_jsonb(v.shared_bytes());
  if (!text) return std::nullopt;
  return as_json ? Value::json(std::move(*text)) : Value::text(std::move(*text));
}

// For a VECTOR the dimension is part of the type: a 3-element value does not match a 4-element
// target, and then finds no conversion in either Value::cast or coerce_value_to_type.
bool same_type(const Value& v, DataType t) {
  return v.tag() == t.tag() && (t.tag() != TypeTag::Vector || v.as_vector().size() == t.dim());
}

}  // namespace

std::int64_t saturating_real_to_integer(double x) {
  // NaN has to be handled first: it fails both comparisons below and would reach the static_cast,
  // which is undefined for it.
  if (std::isnan(x)) return 0;
  if (x >= kCastTwo63) return std::numeric_limits<std::int64_t>::max();
  // Strictly less, because -2^63 is itself a valid int64 and converts exactly.
  if (x < -kCastTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

std::optional<std::int64_t> real_to_integer(double x) {
  if (std::isnan(x)) return std::nullopt;
  return saturating_real_to_integer(x);
}

SqlError integer_out_of_range(std::string_view column) {
  if (column.empty()) return invalid_value("integer out of range");
  return invalid_value(fmt::format("integer out of range for column '{}'", column));
}

std::optional<Value> Value::cast(Value v, DataType target) {
  const TypeTag t = target.tag();
  // A NULL target turns a value of any type into NULL. coerce_value_to_type has no such rule and
  // gives none for a non-NULL value.
  if (t == TypeTag::Null || v.is_null()) return Value();
  if (same_type(v, target)) return v;
  switch (v.tag()) {
    case TypeTag::Integer: return cast_from_integer(v.as_integer(), t);
    case TypeTag::Real:
      if (t != TypeTag::Integer) return std::nullopt;
      if (const auto i = real_to_integer(v.as_real())) return Value::integer(*i);
      return std::nullopt;
    case TypeTag::Text: return cast_from_text(v.as_text(), t);
    case TypeTag::Boolean:
      if (t == TypeTag::Integer) return Value::integer(v.as_boolean() ? 1 : 0);
      return std::nullopt;
    case TypeTag::Time:
      if (t == TypeTag::Integer) return Value::integer(v.as_time());
      if (t == TypeTag::Text) return Value::text(v.to_display());
      return std::nullopt;
    case TypeTag::Date: {
      const std::int32_t d = v.as_date();
      if (t == TypeTag::Text) return Value::text(v.to_display());
      // An infinite date has no day number, so it falls through to none for INTEGER. The TIMESTAMP
      // branch below still receives it.
      if (t == TypeTag::Integer && d != kDateInfinity && d != kDateNegInfinity) {
        return Value::integer(d);
      }
      if (t == TypeTag::Timestamp) return date_to_timestamp_value(d);
      return std::nullopt;
    }
    case TypeTag::Timestamp: {
      const std::int64_t ts = v.as_timestamp();
      if (t == TypeTag::Text) return Value::text(v.to_display());
      if (t == TypeTag::Integer && ts != kTimestampInfinity && ts != kTimestampNegInfinity) {
        // Back to whole seconds, the unit cast_from_integer takes: 1500000 microseconds gives 1.
        return Value::integer(ts / 1'000'000);
      }
      if (t == TypeTag::Date) return timestamp_to_date(ts);
      return std::nullopt;
    }
    case TypeTag::Interval:
      if (t == TypeTag::Text) return Value::text(v.to_display());
      return std::nullopt;
    case TypeTag::Json:
      if (t == TypeTag::Text) return Value::text(v.as_json());
      // Reuses the TEXT path, so a JSON value is parsed by the same rules as a JSONB literal.
      if (t == TypeTag::Jsonb) return cast_from_text(v.as_json(), TypeTag::Jsonb);
      return std::nullopt;
    case TypeTag::Jsonb:
      if (t == TypeTag::Text || t == TypeTag::Json) return jsonb_to_text_value(v, t == TypeTag::Json);
      return std::nullopt;
    default: return std::nullopt;
  }
}

// Stricter than Value::cast for several pairs: INTEGER 2 has no BOOLEAN and a TIMESTAMP with a
// time of day has no DATE. TEXT, however, also converts to INTEGER and REAL here, which
// Value::cast does not do.
std::optional<Value> coerce_value_to_type(Value v, DataType target) {
  const TypeTag t = target.tag();
  if (v.is_null()) return Value();
  if (same_type(v, target)) return v;
  switch (v.tag()) {
    case TypeTag::Integer: {
      const std::int64_t i = v.as_integer();
      if (t == TypeTag::Real && exactly_representable_in_double(i)) {
        return Value::real(static_cast<double>(i));
      }
      if (t == TypeTag::Boolean && (i == 0 || i == 1)) return Value::boolean(i == 1);
      return std::nullopt;
    }
    case TypeTag::Real: {
      const double x = v.as_real();
      if (t == TypeTag::Integer && std::isfinite(x) && std::trunc(x) == x) {
        return Value::integer(saturating_real_to_integer(x));
      }
      return std::nullopt;
    }
    case TypeTag::Text: {
      // The view may point into v itself when the text is inline, so v must stay unmoved while s
      // is in use.
      const std::string_view s = v.as_text();
      if (t == TypeTag::Integer) {
        if (auto i = parse_canonical_integer(s)) return Value::integer(*i);
        return std::nullopt;
      }
      if (t == TypeTag::Real) {
        auto x = parse_binary64(s);
        // Refuses "inf" and "nan", and also finite spellings that overflow, such as "1e400".
        if (x && std::isfinite(*x)) return Value::real(*x);
        return std::nullopt;
      }
      return cast_from_text(s, t);
    }
    case TypeTag::Boolean:
      if (t == TypeTag::Integer) return Value::integer(v.as_boolean() ? 1 : 0);
      return std::nullopt;
    case TypeTag::Date:
      if (t == TypeTag::Timestamp) return date_to_timestamp_value(v.as_date());
      return std::nullopt;
    case TypeTag::Timestamp: {
      const std::int64_t ts = v.as_timestamp();
      const bool infinite = ts == kTimestampInfinity || ts == kTimestampNegInfinity;
      // Only midnight converts, as a DATE cannot hold a time of day. The infinities are let
      // through by name because their remainder is not zero.
      if (t == TypeTag::Date && (infinite || ts % kMicrosPerDay == 0)) return timestamp_to_date(ts);
      return std::nullopt;
    }
    case TypeTag::Json:
    case TypeTag::Jsonb:
      if (t == TypeTag::Text || t == TypeTag::Jsonb || t == TypeTag::Json) {
        return Value::cast(std::move(v), target);
      }
      return std::nullopt;
    default: return std::nullopt;
  }
}

Result<Value, SqlError> coerce_to_column_type(Value v, DataType target, bool strict, std::string_view column) {
  // Read before v is moved from: a value that owns its payload becomes NULL when moved, and the
  // error would then name the wrong type.
  const DataType got = v.data_type();
  // Value::cast reports a NaN merely as none, which would end as a type mismatch below; testing
  // here gives it the range message. With `strict` set, a NaN does take the mismatch path.
  if (!strict && target.tag() == TypeTag::Integer && v.is(TypeTag::Real) && std::isnan(v.as_real())) {
    return std::unexpected(integer_out_of_range(column));
  }
  std::optional<Value> converted =
      strict ? coerce_value_to_type(std::move(v), target) : Value::cast(std::move(v), target);
  // Only a missing conversion is an error. A NULL input comes back as a NULL value and passes for
  // every target type.
  if (!converted) {
    return std::unexpected(SqlError::TypeMismatch{target.to_string(), got.to_string()});
  }
  return std::move(*converted);
}

std::optional<double> parse_binary64(std::string_view text) { return parse_float<double>(text); }
std::optional<float> parse_binary32(std::string_view text) { return parse_float<float>(text); }

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    const std::size_t n = space_at(text.substr(0, end), begin);
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    const std::size_t n = space_before(text.substr(0, end), end);
    // The second test keeps `end` from passing `begin`, which would make the unsigned length in
    // the final substr wrap around.
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

// Because the text goes through a double, integers beyond 2^53 may round: '9007199254740993' gives
// 9007199254740992.
std::optional<Value> cast_text_to_integer(std::string_view text) {
  const auto x = parse_binary64(trim_unicode_space(text));
  if (!x) return std::nullopt;
  const auto i = real_to_integer(*x);
  if (!i) return std::nullopt;
  return Value::integer(*i);
}

SqlError cast_error(DataType source, TypeTag target) {
  return invalid_value(fmt::format("cannot cast {} to {}", source.to_string(), type_tag_name(target)));
}

Result<Value, SqlError> parse_vector_literal(std::string_view text, std::size_t dim) {
  std::string_view body = trim_unicode_space(text);
  // Brackets are removed only as a pair. With just one, as in "[1,2", it stays in the piece "[1",
  // which then fails to parse as an element.
  if (body.size() >= 2 && body.front() == '[' && body.back() == ']') {
    body = body.substr(1, body.size() - 2);
  }
  std::vector<float> elements;
  while (true) {
    const std::size_t comma = body.find(',');
    const std::string_view piece = trim_unicode_space(body.substr(0, comma));
    // Blank pieces add no element, so "[]" yields an empty list, which the count check below then
    // judges against `dim`.
    if (!piece.empty()) {
      const auto f = parse_binary32(piece);
      if (!f) return std::unexpected(invalid_value(fmt::format("invalid vector element: '{}'", piece)));
      elements.push_back(*f);
    }
    // Tested after the piece is handled, so the text behind the last comma is still read; substr
    // with npos took the whole rest.
    if (comma == std::string_view::npos) break;
    body.remove_prefix(comma + 1);
  }
  // The count is compared only once all pieces have parsed, so a malformed element is reported
  // ahead of a wrong dimension.
  if (elements.size() != dim) {
    return std::unexpected(invalid_value(
        fmt::format("vector literal has {} elements, expected {}", elements.size(), dim)));
  }
  return Value::vector(std::move(elements));
}

}  // namespace orvanta::sql
