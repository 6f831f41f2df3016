/*
 * Converts one SQL value to a JSON tree by a switch on its type tag, recursing only for ARRAY
 * elements. The same CancelPoll goes through the whole walk, and the first error or cancellation
 * abandons the partly built result.
 */
#include "sql/json/value_to_json.h"

#include <cmath>
#include <string>

#include "sql/json/json_sql.h"
#include "sql/json/json_text.h"
#include "sql/json/jsonb.h"

namespace orvanta::sql {

namespace {

Result<JsonValue, SqlError> blob_hex(std::span<const std::uint8_t> bytes, CancelPoll& poll) {
  static constexpr char kHex[] = "0123456789abcdef";
  ORV_CHECK(poll.check());
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // High four bits first, so the byte 0xAF becomes "af"; two digits per byte is why twice the
    // size is reserved.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  ORV_CHECK(poll.check());
  return JsonValue::string(std::move(out));
}

// `depth` counts the ARRAY values around this one and is 0 for the outermost value.
Result<JsonValue, SqlError> convert(const Value& v, CancelPoll& poll, int depth) {
  ORV_CHECK(poll.poll());
  switch (v.tag()) {
    case TypeTag::Null: return JsonValue::null();
    case TypeTag::Integer: return JsonValue::number(std::to_string(v.as_integer()));
    case TypeTag::Real:
      if (!std::isfinite(v.as_real())) return std::unexpected(invalid_value("non-finite number"));
      return JsonValue::number(jsonb_real_text(v.as_real()));
    case TypeTag::Text: return JsonValue::string(ORV_TRY(json_string_from_bytes(v.as_text(), poll)));
    case TypeTag::Blob: return blob_hex(v.as_blob(), poll);
    case TypeTag::Boolean: return JsonValue::boolean(v.as_boolean());
    case TypeTag::Json:
    case TypeTag::Jsonb: return json_from_sql_value(v, poll);
    case TypeTag::Array: {
      // Tested before any element is converted, so the recursion is bounded and even an empty
      // array at the limit is refused.
      if (depth >= kJsonMaxDepth) return std::unexpected(json_depth_error());
      JsonValue::Array items;
      items.reserve(v.as_array().size());
      for (const Value& item : v.as_array()) items.push_back(ORV_TRY(convert(item, poll, depth + 1)));
      return JsonValue::array(std::move(items));
    }
    case TypeTag::Vector: {
      JsonValue::Array items;
      items.reserve(v.as_vector().size());
      for (const float f : v.as_vector()) {
        ORV_CHECK(poll.poll());
        const double d = f;
        // Unlike a REAL, a NaN or infinity here does not fail the conversion; null keeps the later
        // elements at their positions.
        items.push_back(std::isfinite(d) ? JsonValue::number(jsonb_real_text(d)) : JsonValue::null());
      }
      return JsonValue::array(std::move(items));
    }
    default: return JsonValue::string(v.to_display());  // date/time, interval, text search
  }
}

}  // namespace

Result<JsonValue, SqlError> value_to_json(const Value& value, CancelPoll& poll) {
  return convert(value, poll, 0);
}

}  // namespace orvanta::sql
