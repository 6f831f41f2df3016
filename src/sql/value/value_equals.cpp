// value_equals.
#include "sql/value/value_equals.h"

#include <cmath>
#include <cstring>

namespace orvanta::sql {

namespace {

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // The size test runs first, so memcmp never reads past the shorter span, and the empty test
  // keeps a possibly null pointer away from it.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

bool same_floats(const std::vector<float>& a, const std::vector<float>& b) {
  // Comparing bits makes 0.0 and -0.0 different elements, while a NaN equals another with the same
  // bits. Value::hash feeds in the same bits, so both have to change together.
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

double as_double(const Value& v) {
  return v.is(TypeTag::Integer) ? static_cast<double>(v.as_integer()) : v.as_real();
}

bool is_number(TypeTag t) { return t == TypeTag::Integer || t == TypeTag::Real; }

}  // namespace

bool value_equals(const Value& a, const Value& b) noexcept {
  const TypeTag ta = a.tag();
  const TypeTag tb = b.tag();
  if (ta != tb) {
    // Across types only numbers can be equal: INTEGER 1 matches REAL 1.0 through double. Two
    // integers share a tag and are compared exactly below.
    return is_number(ta) && is_number(tb) && as_double(a) == as_double(b);
  }
  switch (ta) {
    case TypeTag::Null: return true;
    case TypeTag::Integer: return a.as_integer() == b.as_integer();
    // The NaN test is needed because == is false for NaN even against itself.
    case TypeTag::Real: return a.as_real() == b.as_real() || (std::isnan(a.as_real()) && std::isnan(b.as_real()));
    case TypeTag::Text: return a.as_text() == b.as_text();
    case TypeTag::Json: return a.as_json() == b.as_json();
    case TypeTag::Blob: return same_bytes(a.as_blob(), b.as_blob());
    case TypeTag::Boolean: return a.as_boolean() == b.as_boolean();
    case TypeTag::Time: return a.as_time() == b.as_time();
    case TypeTag::Date: return a.as_date() == b.as_date();
    case TypeTag::Timestamp: return a.as_timestamp() == b.as_timestamp();
    case TypeTag::Interval: return a.as_interval() == b.as_interval();
    case TypeTag::Jsonb:
    case TypeTag::TsVector:
    case TypeTag::TsQuery:
      // Values that share one buffer are equal without reading it; separate buffers are compared
      // by content.
      return a.shared_bytes_ptr() == b.shared_bytes_ptr() ||
             same_bytes(a.shared_bytes(), b.shared_bytes());
    case TypeTag::Array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        // Recursion applies the same rules to elements, so [1] equals [1.0] and NULL elements
        // match each other.
        if (!value_equals(x[i], y[i])) return false;
      }
      return true;
    }
    case TypeTag::Vector: return same_floats(a.as_vector(), b.as_vector());
  }
  return false;
}

bool is_real_nan(const Value& v) noexcept { return v.is(TypeTag::Real) && std::isnan(v.as_real()); }

}  // namespace orvanta::sql
