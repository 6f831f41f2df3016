/*
 * Reads numeric text into a sign, a digit string, a decimal point position and a scale, and
 * computes on such values exactly. The arithmetic functions turn both operands into big integers
 * at chosen scales, calculate with those, and print the result again as text. Rounding, comparison
 * and the checks against precision work directly on the digit string. Conversions to 64-bit
 * integers and doubles parse their text under their own rules. No state is kept between calls;
 * unreadable text comes back as an empty optional, or as an overflow failure from the arithmetic
 * functions.
 */
#include "sql/json/path/path_decimal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <boost/multiprecision/cpp_int.hpp>

namespace orvanta::sql::jsonpath {
namespace {

using BigInt = boost::multiprecision::cpp_int;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view t) {
  while (!t.empty() && is_ascii_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_ascii_space(t.back())) t.remove_suffix(1);
  return t;
}

// Returns 0 for a letter that is no radix prefix. Callers check the "0" in front of it themselves.
int radix_of(char c) {
  switch (c) {
    case 'b': case 'B': return 2;
    case 'o': case 'O': return 8;
    case 'x': case 'X': return 16;
    default: return 0;
  }
}

// Returns -1 for anything that is not a digit of this radix, so '8' is refused in octal and 'a' in
// decimal.
int digit_value(char c, int radix) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v >= 0 && v < radix ? v : -1;
}

// A decimal digit run where "_" needs a digit on both sides; false when an
// underscore breaks the rule. Appends the digits and advances `at`.
bool read_digit_run(std::string_view t, std::size_t& at, std::string& out) {
  while (at < t.size()) {
    if (is_digit(t[at])) {
      out += t[at++];
    } else if (t[at] == '_') {
      // The test for an empty `out` comes first and guarantees that a character precedes this one.
      // "1__0" fails because the first underscore is not followed by a digit.
      if (out.empty() || !is_digit(t[at - 1]) || at + 1 >= t.size() || !is_digit(t[at + 1])) return false;
      ++at;
    } else {
      break;
    }
  }
  // Also true when no digit was read at all, so callers must check for an empty run themselves.
  return true;
}

// Establishes the form the other functions rely on: no leading zeros, and a value of 0.digits x
// 10^point. For 0.05 the digits "005" with point 1 become "5" with point -1. An empty result means
// too many integer digits.
std::optional<PathDecimal> decimal_new(std::string digits, std::int64_t point, std::int32_t scale, bool negative) {
  std::size_t lead = 0;
  while (lead < digits.size() && digits[lead] == '0') ++lead;
  // Zero has a single form, "0" with point 0 and no sign, whatever the exponent was; only the
  // scale is kept.
  if (lead == digits.size()) return PathDecimal{"0", 0, scale, false};
  digits.erase(0, lead);
  point -= static_cast<std::int64_t>(lead);
  if (point > kMaxIntegerDigits) return std::nullopt;
  return PathDecimal{std::move(digits), point, scale, negative};
}

// Interprets the digits as an integer divided by 10^scale: "1234" with scale 2 has point 2 and
// means 12.34.
std::optional<PathDecimal> decimal_from_digits(bool negative, std::string digits, std::int32_t scale) {
  if (digits.empty()) digits = "0";
  const std::int64_t point = static_cast<std::int64_t>(digits.size()) - scale;
  return decimal_new(std::move(digits), point, scale, negative);
}

// |value| x 10^scale as digit text; none when the value has more fraction digits.
std::optional<std::string> decimal_coefficient(const PathDecimal& d, std::int64_t scale) {
  if (d.is_zero()) return std::string("0");
  // The coefficient has point + scale digits. 12.5 has point 2, so scale 2 gives four digits,
  // "1250", while scale 0 gives two, fewer than the three stored, and therefore none.
  const std::int64_t total = d.point + scale;
  if (total < static_cast<std::int64_t>(d.digits.size())) return std::nullopt;
  return d.digits + std::string(static_cast<std::size_t>(total) - d.digits.size(), '0');
}

// cpp_int reads a leading 0 in a string as an octal prefix, so nonzero digits must arrive without
// leading zeros, as decimal_new leaves them.
BigInt big(const std::string& digits) { return BigInt(digits); }
std::string text_of(const BigInt& v) { return v.str(); }

NumericResult overflow() { return NumericResult::fail(NumericFailure::Overflow); }

// Common exit of the arithmetic functions: a value with too many integer digits or too large a
// scale becomes an overflow, anything else is printed at its own scale.
NumericResult finish(std::optional<PathDecimal> d) {
  if (!d) return overflow();
  if (d->scale > kMaxScale) return overflow();
  return NumericResult{decimal_to_text(*d, d->scale)};
}

struct Operands {
  PathDecimal a, b;
};
std::optional<Operands> read_two(std::string_view a, std::string_view b) {
  auto x = decimal_from_text(a);
  auto y = decimal_from_text(b);
  if (!x || !y) return std::nullopt;
  return Operands{std::move(*x), std::move(*y)};
}

}  // namespace

std::optional<PathDecimal> decimal_from_text(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  bool negative = false;
  if (t.front() == '+' || t.front() == '-') {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  // Prefixed integers take their own path: no fraction or exponent, and scale 0. "0x1F" gives the
  // digits "31".
  if (t.size() >= 2 && t[0] == '0' && radix_of(t[1]) != 0) {
    const int radix = radix_of(t[1]);
    BigInt value = 0;
    bool any = false;
    for (std::size_t at = 2; at < t.size(); ++at) {
      if (t[at] == '_') {
        // An underscore needs a digit after it but may directly follow the prefix, so "0x_1F" is
        // accepted and "0x1_" is not.
        if (at + 1 >= t.size() || digit_value(t[at + 1], radix) < 0) return std::nullopt;
        continue;
      }
      const int v = digit_value(t[at], radix);
      if (v < 0) return std::nullopt;
      value = value * radix + v;
      any = true;
    }
    if (!any) return std::nullopt;
    std::string digits = text_of(value);
    if (static_cast<std::int64_t>(digits.size()) > kMaxIntegerDigits) return std::nullopt;
    const auto point = static_cast<std::int64_t>(digits.size());
    return decimal_new(std::move(digits), point, 0, negative);
  }
  std::size_t at = 0;
  std::string int_digits, frac_digits;
  if (!read_digit_run(t, at, int_digits)) return std::nullopt;
  if (at < t.size() && t[at] == '.') {
    ++at;
    if (at < t.size() && t[at] == '_') return std::nullopt;
    if (!read_digit_run(t, at, frac_digits)) return std::nullopt;
  }
  // A digit on one side of the point is enough: "5." and ".5" are accepted, "." is not.
  if (int_digits.empty() && frac_digits.empty()) return std::nullopt;
  std::int64_t exponent = 0;
  if (at < t.size() && (t[at] == 'e' || t[at] == 'E')) {
    ++at;
    bool exp_negative = false;
    if (at < t.size() && (t[at] == '+' || t[at] == '-')) exp_negative = t[at++] == '-';
    if (at < t.size() && t[at] == '_') return std::nullopt;
    std::string exp_digits;
    if (!read_digit_run(t, at, exp_digits) || exp_digits.empty()) return std::nullopt;
    // Leading zeros are left out of the length limit. At most ten significant digits remain, so
    // the magnitude below cannot overflow 64 bits.
    const std::size_t first = std::min(exp_digits.find_first_not_of('0'), exp_digits.size());
    if (exp_digits.size() - first > 10) return std::nullopt;
    std::int64_t magnitude = 0;
    for (std::size_t i = first; i < exp_digits.size(); ++i) magnitude = magnitude * 10 + (exp_digits[i] - '0');
    if (magnitude >= (std::int64_t{1} << 30)) return std::nullopt;
    exponent = exp_negative ? -magnitude : magnitude;
  }
  if (at != t.size()) return std::nullopt;
  // The exponent moves both scale and point. "1.25e1" has two fraction digits, giving scale 1 and
  // point 2, which is 12.5. For "1e3" the scale would be -3 and is raised to 0, while point 4
  // makes the value 1000.
  const std::int64_t scale = static_cast<std::int64_t>(frac_digits.size()) - exponent;
  if (scale > kMaxScale) return std::nullopt;
  const std::int64_t point = static_cast<std::int64_t>(int_digits.size()) + exponent;
  return decimal_new(int_digits + frac_digits, point, static_cast<std::int32_t>(std::max<std::int64_t>(scale, 0)),
                     negative);
}

// Cuts off digits beyond the scale without rounding, so callers that need rounding call
// decimal_round first.
std::string decimal_to_text(const PathDecimal& d, std::int32_t scale) {
  if (d.is_zero()) return scale <= 0 ? "0" : "0." + std::string(static_cast<std::size_t>(scale), '0');
  std::string out = d.negative ? "-" : "";
  const auto n = static_cast<std::int64_t>(d.digits.size());
  // Positions outside the stored digits read as zero. This fills 1000 from the single digit "1",
  // and for 0.05 with point -1 it supplies the zero after the decimal point.
  auto digit_at = [&](std::int64_t i) { return i >= 0 && i < n ? d.digits[static_cast<std::size_t>(i)] : '0'; };
  if (d.point <= 0) {
    out += '0';
  } else {
    for (std::int64_t i = 0; i < d.point; ++i) out += digit_at(i);
  }
  if (scale > 0) {
    out += '.';
    for (std::int64_t i = 0; i < scale; ++i) out += digit_at(d.point + i);
  }
  return out;
}

// Rounds the magnitude half up, which is half away from zero for negative values. Negative places
// round to the left of the decimal point. The scale member is left alone, so a caller that prints
// with it must set it.
void decimal_round(PathDecimal& d, std::int64_t places) {
  if (d.is_zero()) {
    d.negative = false;
    return;
  }
  // The number of leading digits that survive. 12.345 to two places keeps 2 + 2 = 4, and the fifth
  // digit, 5, rounds the result up to 12.35.
  const std::int64_t keep = d.point + places;
  if (keep >= static_cast<std::int64_t>(d.digits.size())) return;
  // The first dropped position lies before the stored digits and is an implied zero, so the result
  // is zero: 0.004 to one place.
  if (keep < 0) {
    d.digits = "0";
    d.point = 0;
    d.negative = false;
    return;
  }
  const bool up = d.digits[static_cast<std::size_t>(keep)] >= '5';
  d.digits.resize(static_cast<std::size_t>(keep));
  if (up) {
    std::size_t i = d.digits.size();
    for (; i > 0; --i) {
      if (d.digits[i - 1] == '9') {
        d.digits[i - 1] = '0';
      } else {
        ++d.digits[i - 1];
        break;
      }
    }
    // The carry ran through every kept digit: 9.99 to one place goes from "99" to "00" and then to
    // "100" with point 2. It also covers keep 0, where 0.6 rounds to 1 from an empty digit string.
    if (i == 0) {
      d.digits.insert(d.digits.begin(), '1');
      ++d.point;
    }
  }
  // An empty string also passes this test, so 0.4 rounded to an integer gets the canonical form of
  // zero.
  if (d.digits.find_first_not_of('0') == std::string::npos) {
    d.digits = "0";
    d.point = 0;
    d.negative = false;
  }
}

// Reads an optionally signed integer, decimal or with a radix prefix. Out of range is not a parse
// failure: it returns a value with the overflow flag set and the magnitude held at the bound, so
// callers must look at the flag.
std::optional<PgInteger> pg_integer_from_text(std::string_view text, std::uint64_t positive_bound,
                                              std::uint64_t negative_bound) {
  std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  PgInteger out;
  if (t.front() == '+' || t.front() == '-') {
    out.negative = t.front() == '-';
    t.remove_prefix(1);
  }
  int radix = 10;
  if (t.size() >= 2 && t[0] == '0' && radix_of(t[1]) != 0) {
    radix = radix_of(t[1]);
    t.remove_prefix(2);
  }
  const std::uint64_t bound = out.negative ? negative_bound : positive_bound;
  bool any = false;
  for (std::size_t at = 0; at < t.size(); ++at) {
    if (t[at] == '_') {
      if (at + 1 >= t.size() || digit_value(t[at + 1], radix) < 0) return std::nullopt;
      continue;
    }
    const int v = digit_value(t[at], radix);
    if (v < 0) return std::nullopt;
    any = true;
    // Scanning goes on after an overflow so that a bad character further on still makes the text
    // invalid.
    if (out.overflow) continue;
    const auto r = static_cast<std::uint64_t>(radix);
    // Tests the limit before multiplying, so the 64-bit arithmetic cannot wrap. With bound 127 and
    // magnitude 12, the digit 8 gives (127 - 8) / 10 = 11 and overflows, while 7 gives 12 and
    // fits. The bound must be at least as large as any single digit.
    if (out.magnitude > (bound - static_cast<std::uint64_t>(v)) / r) {
      out.magnitude = bound;
      out.overflow = true;
    } else {
      out.magnitude = out.magnitude * r + static_cast<std::uint64_t>(v);
    }
  }
  if (!any) return std::nullopt;
  return out;
}

std::int64_t pg_integer_value(const PgInteger& v) {
  if (!v.negative) return static_cast<std::int64_t>(v.magnitude);
  // The magnitude of the smallest value has no positive 64-bit counterpart, so it cannot be
  // produced by negation.
  if (v.magnitude == kI64Negative) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(v.magnitude);
}

std::optional<std::int64_t> numeric_text_to_i64(std::string_view text) {
  auto d = decimal_from_text(text);
  if (!d) return std::nullopt;
  // Rounds first and then lets the integer reader check the bounds: "2.5" gives 3 and "-2.5" gives
  // -3.
  decimal_round(*d, 0);
  const auto v = pg_integer_from_text(decimal_to_text(*d, 0), kI64Positive, kI64Negative);
  if (!v || v->overflow) return std::nullopt;
  return pg_integer_value(*v);
}

std::optional<double> text_to_double(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  bool negative = false;
  std::string_view body = t;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // from_chars accepts a minus sign of its own, so without this test "+-1" would be read as a
  // number.
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  // from_chars does not accept the "0x" prefix in hex format, so it is removed here. "0x" alone is
  // not treated as hex and fails because the "x" is left unread.
  const bool hex = body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  if (hex) body.remove_prefix(2);
  double value = 0;
  const auto format = hex ? std::chars_format::hex : std::chars_format::general;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, format);
  if (end != body.data() + body.size() || ec != std::errc()) return std::nullopt;
  // from_chars also accepts spellings such as "inf" and "nan"; these are refused here.
  if (!std::isfinite(value)) return std::nullopt;
  if (value == 0) {
    // A zero is taken only from a written zero, not from an underflow.
    std::string_view mantissa = body.substr(0, hex ? body.find_first_of("pP") : body.find_first_of("eE"));
    if (mantissa.find_first_not_of("0.") != std::string_view::npos) return std::nullopt;
  }
  return negative ? -value : value;
}

NumericResult numeric_add(std::string_view a, std::string_view b, bool subtract) {
  auto ops = read_two(a, b);
  if (!ops) return overflow();
  // Subtraction is addition with the sign of b flipped. Zero is left out so that it keeps its
  // unsigned form.
  if (subtract && !ops->b.is_zero()) ops->b.negative = !ops->b.negative;
  // Both operands are brought to the larger scale, so no digit is lost: 1.5 + 2.25 becomes 150 +
  // 225 = 375 at scale 2, or 3.75.
  const std::int32_t s = std::max(ops->a.scale, ops->b.scale);
  auto ca = decimal_coefficient(ops->a, s);
  auto cb = decimal_coefficient(ops->b, s);
  if (!ca || !cb) return overflow();
  BigInt x = big(*ca), y = big(*cb);
  if (ops->a.negative) x = -x;
  if (ops->b.negative) y = -y;
  const BigInt sum = x + y;
  return finish(decimal_from_digits(sum < 0, text_of(abs(sum)), s));
}

NumericResult numeric_mul(std::string_view a, std::string_view b) {
  auto ops = read_two(a, b);
  if (!ops) return overflow();
  // The scales add up: 1.5 x 0.25 is 15 x 25 = 375 at scale 3, or 0.375. The sum is kept in 64
  // bits and checked before it is narrowed.
  const std::int64_t s = std::int64_t{ops->a.scale} + ops->b.scale;
  auto ca = decimal_coefficient(ops->a, ops->a.scale);
  auto cb = decimal_coefficient(ops->b, ops->b.scale);
  if (!ca || !cb || s > std::numeric_limits<std::int32_t>::max()) return overflow();
  const BigInt product = big(*ca) * big(*cb);
  auto d = decimal_from_digits(ops->a.negative != ops->b.negative, text_of(product), static_cast<std::int32_t>(s));
  if (!d) return overflow();
  // Too many fraction digits are rounded away rather than reported. The scale has to be set by
  // hand, and the integer digits are checked again because rounding can carry into a new one.
  if (d->scale > kMaxScale) {
    decimal_round(*d, kMaxScale);
    d->scale = kMaxScale;
  }
  if (!d->is_zero() && d->point > kMaxIntegerDigits) return overflow();
  return finish(std::move(d));
}

namespace {
// PostgreSQL's base-10,000 weight and first group of a nonzero value.
std::int64_t floor_div4(std::int64_t v) { return v >= 0 ? v / 4 : -((-v + 3) / 4); }
void weight_and_first(const PathDecimal& d, std::int64_t& weight, std::int64_t& first) {
  if (d.is_zero()) {
    weight = 0;
    first = 0;
    return;
  }
  // Base-10,000 groups are aligned at the decimal point. 12345 splits into 1 and 2345, so the
  // weight is 1 and the first group 1. For 0.05 with point -1 the weight is -1 and the first group
  // 0500, read as 500.
  weight = floor_div4(d.point - 1);
  const std::int64_t count = ((d.point - 1) % 4 + 4) % 4 + 1;
  first = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    const auto idx = static_cast<std::size_t>(i);
    first = first * 10 + (idx < d.digits.size() ? d.digits[idx] - '0' : 0);
  }
}
}  // namespace

NumericResult numeric_div(std::string_view a, std::string_view b) {
  auto ops = read_two(a, b);
  if (!ops) return overflow();
  if (ops->b.is_zero()) return NumericResult::fail(NumericFailure::DivisionByZero);
  std::int64_t wa, fa, wb, fb;
  weight_and_first(ops->a, wa, fa);
  weight_and_first(ops->b, wb, fb);
  std::int64_t qweight = wa - wb;
  // Estimates the weight of the quotient, which then sets its scale. 10 / 3 keeps weight 0 and
  // gets 16 fraction digits; for 1 / 3 the first group is not larger, so the weight drops to -1
  // and the scale becomes 20.
  if (fa <= fb) --qweight;
  std::int64_t rscale = 16 - 4 * qweight;
  rscale = std::max<std::int64_t>({rscale, ops->a.scale, ops->b.scale, 0});
  rscale = std::min<std::int64_t>(rscale, kMaxScale);
  auto ca = decimal_coefficient(ops->a, ops->a.scale);
  auto cb = decimal_coefficient(ops->b, ops->b.scale);
  if (!ca || !cb) return overflow();
  // The integer quotient must equal a / b x 10^rscale. The coefficients already carry their own
  // scales, so the difference is made up with zeros.
  const std::int64_t shift = rscale + ops->b.scale - ops->a.scale;
  if (shift >= 0) *ca += std::string(static_cast<std::size_t>(shift), '0');
  else *cb += std::string(static_cast<std::size_t>(-shift), '0');
  const BigInt x = big(*ca), y = big(*cb);
  BigInt q = x / y;
  const BigInt r = x % y;
  // Rounds half up on magnitudes; the sign is applied afterwards, so halves move away from zero.
  if (2 * r >= y) q += 1;
  return finish(decimal_from_digits(ops->a.negative != ops->b.negative, text_of(q), static_cast<std::int32_t>(rscale)));
}

NumericResult numeric_mod(std::string_view a, std::string_view b) {
  auto ops = read_two(a, b);
  if (!ops) return overflow();
  if (ops->b.is_zero()) return NumericResult::fail(NumericFailure::DivisionByZero);
  const std::int32_t s = std::max(ops->a.scale, ops->b.scale);
  auto ca = decimal_coefficient(ops->a, s);
  auto cb = decimal_coefficient(ops->b, s);
  if (!ca || !cb) return overflow();
  // The remainder is taken on magnitudes at a common scale and gets the sign of the dividend: -7.5
  // mod 2 is 75 % 20 = 15, or -1.5.
  const BigInt r = big(*ca) % big(*cb);
  return finish(decimal_from_digits(ops->a.negative, text_of(r), s));
}

NumericResult numeric_negate(std::string_view a) {
  auto d = decimal_from_text(a);
  if (!d) return overflow();
  if (!d->is_zero()) d->negative = !d->negative;
  return NumericResult{decimal_to_text(*d)};
}

NumericResult numeric_abs(std::string_view a) {
  auto d = decimal_from_text(a);
  if (!d) return overflow();
  d->negative = false;
  return NumericResult{decimal_to_text(*d)};
}

NumericResult numeric_ceil_floor(std::string_view a, bool ceiling) {
  auto d = decimal_from_text(a);
  if (!d) return overflow();
  bool fraction = false;
  // Looks for a nonzero digit after the decimal point, so 2.00 counts as whole. With a point of 0
  // or less all stored digits belong to the fraction.
  for (std::int64_t i = std::max<std::int64_t>(d->point, 0); i < static_cast<std::int64_t>(d->digits.size()); ++i) {
    if (d->digits[static_cast<std::size_t>(i)] != '0') fraction = true;
  }
  std::string integer = d->point <= 0 ? "0" : decimal_to_text(PathDecimal{d->digits, d->point, 0, false}, 0);
  BigInt v = big(integer);
  // The truncated magnitude grows only when rounding moves away from zero: ceiling of a positive
  // or floor of a negative value. -2.5 gives floor -3 and ceiling -2, and the ceiling of -0.5 is a
  // plain 0.
  if (fraction && ceiling != d->negative) v += 1;
  return finish(decimal_from_digits(d->negative, text_of(v), 0));
}

std::optional<std::string> decimal_with_precision(std::string_view text, std::int32_t precision, std::int32_t scale) {
  if (precision < 1 || precision > 1000 || scale < -1000 || scale > 1000) return std::nullopt;
  auto d = decimal_from_text(text);
  if (!d) return std::nullopt;
  decimal_round(*d, scale);
  // Checked after rounding, because a carry can add an integer digit: 99.96 with precision 3 and
  // scale 1 rounds to 100.0, which has three integer digits where two are allowed. With a negative
  // scale the limit grows beyond the precision.
  if (!d->is_zero() && d->point > std::int64_t{precision} - scale) return std::nullopt;
  return decimal_to_text(*d, scale);
}

namespace {
// A plain integer text: an optional "-", then digits without a leading zero.
bool plain_integer(std::string_view t) {
  if (t.starts_with('-')) t.remove_prefix(1);
  if (t.empty() || (t.size() > 1 && t[0] == '0')) return false;
  return std::all_of(t.begin(), t.end(), is_digit);
}
}  // namespace

std::optional<int> decimal_compare_text(std::string_view a, std::string_view b) {
  // "-0" is excluded because the sign test below would place it under "0".
  if (plain_integer(a) && plain_integer(b) && a != "-0" && b != "-0") {
    // The common case without building decimals: sign, length, then digits.
    const bool na = a.starts_with('-'), nb = b.starts_with('-');
    if (na != nb) return na ? -1 : 1;
    // Both texts have the same sign and no leading zeros, so the longer one has the larger
    // magnitude, and equal lengths compare digit by digit. For negatives the result is reversed.
    int c = a.size() != b.size() ? (a.size() < b.size() ? -1 : 1) : a.compare(b);
    c = c < 0 ? -1 : c > 0 ? 1 : 0;
    return na ? -c : c;
  }
  auto x = decimal_from_text(a);
  auto y = decimal_from_text(b);
  if (!x || !y) return std::nullopt;
  // Zeros are settled before the points are compared, since the point 0 stored for zero says
  // nothing about its size: 0.05 has point -1 and is still larger.
  if (x->is_zero() && y->is_zero()) return 0;
  if (x->is_zero()) return y->negative ? 1 : -1;
  if (y->is_zero()) return x->negative ? -1 : 1;
  if (x->negative != y->negative) return x->negative ? -1 : 1;
  int magnitude = 0;
  // The first digit is nonzero on both sides, so a larger point alone means a larger magnitude.
  if (x->point != y->point) {
    magnitude = x->point > y->point ? 1 : -1;
  } else {
    const std::size_t n = std::max(x->digits.size(), y->digits.size());
    for (std::size_t i = 0; i < n && magnitude == 0; ++i) {
      // Missing digits count as zeros, so 1.5 and 1.50 compare as equal; the scale plays no part.
      const char p = i < x->digits.size() ? x->digits[i] : '0';
      const char q = i < y->digits.size() ? y->digits[i] : '0';
      if (p != q) magnitude = p < q ? -1 : 1;
    }
  }
  return x->negative ? -magnitude : magnitude;
}

}  // namespace orvanta::sql::jsonpath
