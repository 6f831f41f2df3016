/*
 * Writes 32-bit floats as JSON numbers and reads integers back from a number's text, without going
 * through floating point, so large integers lose no digits.
 */
#include "sql/json/json_number.h"

#include <cmath>
#include <limits>

#include "common/decimal_digits.h"
#include "common/float_text.h"

namespace orvanta::sql {

void append_json_f32(std::string& out, float x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  append_shortest_exponent_layout(out, x);
}

JsonValue json_number_f32(float x) {
  if (!std::isfinite(x)) return JsonValue::null();
  std::string text;
  append_shortest_exponent_layout(text, x);
  return JsonValue::number(std::move(text));
}

std::optional<std::uint64_t> json_number_u64(const JsonValue& v) {
  if (v.kind() != JsonValue::Kind::Number) return std::nullopt;
  return parse_decimal_digits(v.number_text());
}

std::optional<std::int64_t> json_number_i64(const JsonValue& v) {
  if (v.kind() != JsonValue::Kind::Number) return std::nullopt;
  std::string_view text = v.number_text();
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  const std::optional<std::uint64_t> magnitude = parse_decimal_digits(text);
  if (!magnitude) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative side reaches one further: 9223372036854775808 passes with a minus sign and is
  // refused without it.
  if (*magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  // The negation is done unsigned, where it wraps; the magnitude 2^63 then casts to INT64_MIN,
  // which a signed negation could not reach without overflow.
  return negative ? static_cast<std::int64_t>(0 - *magnitude)
                  : static_cast<std::int64_t>(*magnitude);
}

}  // namespace orvanta::sql
