// Values to JSON trees for JSON_AGG and JSON_OBJECT_AGG.
#include "sql/select/aggregate_json.h"

#include <cmath>

#include "common/float_text.h"
#include "sql/json/json_sql.h"

namespace orvanta::sql::select {
namespace {

JsonValue number_of(double x) {
  std::string text;
  append_shortest_positional(text, x, true);
  return JsonValue::number(std::move(text));
}

std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Result<JsonValue, SqlError> convert(const Value& v, CancelPoll& poll, int depth) {
  ORV_CHECK(poll.poll());
  if (depth > kJsonMaxDepth) return std::unexpected(json_depth_error());
  switch (v.tag()) {
    case TypeTag::Null: return JsonValue::null();
    case TypeTag::Integer: return JsonValue::number(std::to_string(v.as_integer()));
    case TypeTag::Real:
      if (!std::isfinite(v.as_real())) return std::unexpected(invalid_value("non-finite number"));
      return number_of(v.as_real());
    case TypeTag::Text: return JsonValue::string(std::string(v.as_text()));
    case TypeTag::Blob: return JsonValue::string(hex_of(v.as_blob()));
    case TypeTag::Boolean: return JsonValue::boolean(v.as_boolean());
    case TypeTag::Json:
    case TypeTag::Jsonb: return json_from_sql_value(v, poll);
    case TypeTag::Array: {
      JsonValue::Array items;
      items.reserve(v.as_array().size());
      for (const Value& e : v.as_array()) items.push_back(ORV_TRY(convert(e, poll, depth + 1)));
      return JsonValue::array(std::move(items));
    }
    case TypeTag::Vector: {
      JsonValue::Array items;
      items.reserve(v.as_vector().size());
      for (float f : v.as_vector()) {
        ORV_CHECK(poll.poll());
        items.push_back(std::isfinite(f) ? number_of(static_cast<double>(f)) : JsonValue::null());
      }
      return JsonValue::array(std::move(items));
    }
    default: return JsonValue::string(v.to_display());
  }
}

}  // namespace

Result<JsonValue, SqlError> aggregate_value_to_json(const Value& v, CancelPoll& poll) { return convert(v, poll, 0); }

std::string aggregate_json_key(const Value& key) {
  if (key.is(TypeTag::Text)) return std::string(key.as_text());
  if (key.is(TypeTag::Json)) return std::string(key.as_json());
  return key.to_display();
}

}  // namespace orvanta::sql::select
