#include "sql/json/json_number.h"

#include <cmath>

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

}  // namespace orvanta::sql
