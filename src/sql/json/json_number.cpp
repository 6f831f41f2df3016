#include "sql/json/json_number.h"

#include <charconv>
#include <cmath>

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
  const std::string& text = v.number_text();
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace orvanta::sql
