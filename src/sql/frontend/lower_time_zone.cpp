// SET TIME ZONE values: DEFAULT, LOCAL, a zone name, or a fixed offset given
// as a decimal number of hours or as an INTERVAL. Offsets are computed in
// exact decimal and range-checked here, so a bad offset fails at prepare time.
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "sql/datetime/time_zone.h"
#include "sql/frontend/lower_expr.h"
#include "sql/frontend/lower_statement_kinds.h"
#include "sql/frontend/lowering_support.h"
#include "sql/parser/render_sql.h"
#include "sql/value/value.h"

namespace orvanta::sql::frontend {
namespace p = parser;
namespace {

constexpr std::int64_t kOffsetLimitSeconds = 57600;  // 16:00:00, exclusive

SqlError invalid_tz(std::string text) { return SqlError::InvalidTimezone{std::move(text)}; }

// A fixed UTC offset must stay within -15:59:59..+15:59:59.
Result<TimeZoneSetting, SqlError> checked_offset(std::int64_t seconds) {
  const std::int64_t magnitude = seconds < 0 ? -seconds : seconds;
  if (magnitude >= kOffsetLimitSeconds) {
    return std::unexpected(
        invalid_tz("UTC offset " + format_utc_offset(seconds) + " is outside PostgreSQL's -15:59:59..+15:59:59 range"));
  }
  return TimeZoneSetting{TimeZoneSetting::OffsetSeconds{static_cast<std::int32_t>(seconds)}};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_folded(std::string_view text, std::string_view lower_word) {
  return text.size() == lower_word.size() && lower_ascii(text) == lower_word;
}

}  // namespace

// The text is a decimal number of hours with an optional sign and exponent;
// the result is truncated toward zero to whole seconds. Every step that could
// grow without bound (exponent, digit count, final value) is checked.
Result<TimeZoneSetting, SqlError> parse_numeric_offset(std::string_view text) {
  const auto invalid = [&] { return std::unexpected(invalid_tz(std::string(text) + ": invalid numeric offset")); };
  const auto out_of_range = [&] {
    return std::unexpected(invalid_tz(std::string(text) + ": numeric offset is out of range"));
  };
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  std::int64_t exponent = 0;
  if (const std::size_t e = rest.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view exp_text = rest.substr(e + 1);
    rest = rest.substr(0, e);
    bool exp_negative = false;
    if (!exp_text.empty() && (exp_text.front() == '+' || exp_text.front() == '-')) {
      exp_negative = exp_text.front() == '-';
      exp_text.remove_prefix(1);
    }
    if (exp_text.empty()) return invalid();
    for (char c : exp_text) {
      if (!is_digit(c)) return invalid();
      const std::int64_t d = c - '0';
      // Accumulate negatively so that the minimum is reachable.
      if (exponent < (std::numeric_limits<std::int64_t>::min() + d) / 10) return invalid();
      exponent = exponent * 10 - d;
    }
    if (!exp_negative) {
      if (exponent == std::numeric_limits<std::int64_t>::min()) return invalid();
      exponent = -exponent;
    }
  }
  std::string_view int_part = rest, frac_part;
  if (const std::size_t dot = rest.find('.'); dot != std::string_view::npos) {
    int_part = rest.substr(0, dot);
    frac_part = rest.substr(dot + 1);
  }
  for (char c : int_part)
    if (!is_digit(c)) return invalid();
  for (char c : frac_part)
    if (!is_digit(c)) return invalid();
  std::string digits = std::string(int_part) + std::string(frac_part);
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return TimeZoneSetting{TimeZoneSetting::OffsetSeconds{0}};
  digits.erase(0, first);

  // digits * 3600, most significant digit first.
  std::string product(digits.size() + 4, '0');
  {
    unsigned carry = 0;
    std::size_t out = product.size();
    for (std::size_t i = digits.size(); i-- > 0;) {
      const unsigned v = static_cast<unsigned>(digits[i] - '0') * 3600u + carry;
      product[--out] = static_cast<char>('0' + v % 10);
      carry = v / 10;
    }
    while (carry != 0) {
      product[--out] = static_cast<char>('0' + carry % 10);
      carry /= 10;
    }
    product.erase(0, product.find_first_not_of('0'));
  }

  // The product is seconds * 10^k with k = f - x. Both f and x are bounded
  // (f by the text length, x by int64), so the difference is computed in a
  // wider form to avoid overflow at the extremes.
  const __int128 k = static_cast<__int128>(frac_part.size()) - exponent;
  if (k < 1) {
    const __int128 zeros = -k;
    if (static_cast<__int128>(product.size()) + zeros > 10) return out_of_range();
    product.append(static_cast<std::size_t>(zeros), '0');
  } else if (k >= static_cast<__int128>(product.size())) {
    product.clear();
  } else {
    product.resize(product.size() - static_cast<std::size_t>(k));
  }
  std::uint64_t magnitude = 0;
  for (char c : product) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return out_of_range();
    magnitude = magnitude * 10 + d;
  }
  const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
  if (magnitude > limit) return out_of_range();
  const std::int64_t seconds =
      negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  return checked_offset(seconds);
}

Result<TimeZoneSetting, SqlError> lower_set_time_zone(const p::Expr& value) {
  using Setting = TimeZoneSetting;
  if (const auto* id = value.as<p::Identifier>()) {
    const std::string& text = id->ident.value;
    if (equals_folded(text, "local")) return Setting{Setting::Local{}};
    if (equals_folded(text, "default")) return Setting{Setting::Default{}};
    return Setting{Setting::Named{text}};
  }
  if (const auto* lit = value.as<p::LiteralExpr>()) {
    switch (lit->value.kind) {
      case p::LiteralKind::Number: return parse_numeric_offset(lit->value.text);
      case p::LiteralKind::SingleQuoted: return Setting{Setting::Named{lit->value.text}};
      default: return Setting{Setting::Named{p::to_sql(lit->value)}};
    }
  }
  if (const auto* un = value.as<p::UnaryExpr>()) {
    const auto* operand = un->operand->as<p::LiteralExpr>();
    if (operand && operand->value.kind == p::LiteralKind::Number) {
      const std::string& number = operand->value.text;
      if (un->op == p::UnaryOp::Plus) return parse_numeric_offset(number);
      if (un->op == p::UnaryOp::Minus) return parse_numeric_offset("-" + number);
      return std::unexpected(parse_error("SET TIME ZONE expects a signed numeric offset, got: " + number));
    }
    // The operator as SQL spells it: the rendering of the whole expression
    // minus the operand's rendering.
    const std::string operand_sql = p::to_sql(*un->operand);
    std::string whole = p::to_sql(value);
    std::string op = whole;
    if (const std::size_t at = whole.rfind(operand_sql); at != std::string::npos) op = whole.substr(0, at);
    while (!op.empty() && op.back() == ' ') op.pop_back();
    return std::unexpected(
        parse_error("SET TIME ZONE expects a numeric offset after " + op + ", got: " + operand_sql));
  }
  if (const auto* iv = value.as<p::IntervalExpr>()) {
    const Expr lowered = ORV_TRY(lower_interval(*iv));
    const auto* lit = std::get_if<Expr::Literal>(&lowered.node);
    if (!lit) return std::unexpected(parse_error("SET TIME ZONE expects an INTERVAL literal"));
    const Interval& v = lit->value.as_interval();
    if (v.months != 0 || v.days != 0)
      return std::unexpected(invalid_tz("time zone intervals cannot contain months or days"));
    constexpr std::int64_t kMaxMicros = 2147483647999999, kMinMicros = -2147483648999999;
    if (v.micros > kMaxMicros || v.micros < kMinMicros)
      return std::unexpected(invalid_tz("time zone interval is out of range"));
    return checked_offset(v.micros / 1000000);
  }
  return std::unexpected(parse_error(
      "SET TIME ZONE expects DEFAULT, LOCAL, a string literal, or an identifier, got: " + p::to_sql(value)));
}

}  // namespace orvanta::sql::frontend
