// Value: a runtime SQL value of one DataType, and Row, the values of one row.
//
// Layer: sql (values).
//
// Ownership: TEXT, JSON and BLOB payloads belong to their value and are copied
// with it. JSONB, TSVECTOR, TSQUERY, ARRAY and VECTOR payloads are immutable,
// reference-counted buffers: a copy shares them, and no operation changes one in
// place (a changed array is a new buffer). Every other payload is a plain number.
//
// The orders, the hash, the text forms and the casts of values are declared
// here and defined in value_compare.cpp, value_hash.cpp, value_text.cpp and
// value_cast.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sql/data_type.h"

namespace orvanta::sql {

class ValueHasher;

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;
class Value;
using SharedArray = std::shared_ptr<const std::vector<Value>>;
using SharedFloats = std::shared_ptr<const std::vector<float>>;

// An INTERVAL: three fields kept independently ('1 month' and '30 days' are
// different field values).
struct Interval {
  std::int32_t months = 0;
  std::int32_t days = 0;
  std::int64_t micros = 0;
  friend bool operator==(const Interval&, const Interval&) = default;
};

inline constexpr std::int64_t kMicrosPerDay = 86'400'000'000;
inline constexpr std::int64_t kMicrosPerMonth = 30 * kMicrosPerDay;
// TIME 24:00:00, the largest valid TIME.
inline constexpr std::int64_t kTimeEndOfDay = kMicrosPerDay;
inline constexpr std::int32_t kDateInfinity = INT32_MAX;
inline constexpr std::int32_t kDateNegInfinity = INT32_MIN;
inline constexpr std::int64_t kTimestampInfinity = INT64_MAX;
inline constexpr std::int64_t kTimestampNegInfinity = INT64_MIN;

class Value {
 public:
  // The payload by tag: alternative i holds the payload of TypeTag i.
  using Payload = std::variant<std::monostate,   // NULL
                               std::int64_t,     // INTEGER
                               double,           // REAL
                               std::string,      // TEXT (UTF-8)
                               Bytes,            // BLOB
                               bool,             // BOOLEAN
                               std::int64_t,     // TIME: microseconds since midnight
                               std::int32_t,     // DATE: days since 1970-01-01
                               std::int64_t,     // TIMESTAMP: microseconds since the epoch
                               Interval,         // INTERVAL
                               std::string,      // JSON text as written
                               SharedBytes,      // JSONB binary form
                               SharedBytes,      // TSVECTOR binary form
                               SharedBytes,      // TSQUERY binary form
                               SharedArray,      // ARRAY
                               SharedFloats>;    // VECTOR

  Value() = default;  // NULL

  static Value null() { return Value(); }
  static Value integer(std::int64_t v) { return Value(in<1>(), v); }
  static Value real(double v) { return Value(in<2>(), v); }
  static Value text(std::string v) { return Value(in<3>(), std::move(v)); }
  static Value blob(Bytes v) { return Value(in<4>(), std::move(v)); }
  static Value boolean(bool v) { return Value(in<5>(), v); }
  static Value time(std::int64_t micros) { return Value(in<6>(), micros); }
  static Value date(std::int32_t days) { return Value(in<7>(), days); }
  static Value timestamp(std::int64_t micros) { return Value(in<8>(), micros); }
  static Value interval(Interval v) { return Value(in<9>(), v); }
  static Value interval(std::int32_t months, std::int32_t days, std::int64_t micros) {
    return interval(Interval{months, days, micros});
  }
  static Value json(std::string v) { return Value(in<10>(), std::move(v)); }
  static Value jsonb(Bytes v) { return Value(in<11>(), share(std::move(v))); }
  static Value jsonb_shared(SharedBytes v) { return Value(in<11>(), std::move(v)); }
  static Value tsvector(Bytes v) { return Value(in<12>(), share(std::move(v))); }
  static Value tsvector_shared(SharedBytes v) { return Value(in<12>(), std::move(v)); }
  static Value tsquery(Bytes v) { return Value(in<13>(), share(std::move(v))); }
  static Value tsquery_shared(SharedBytes v) { return Value(in<13>(), std::move(v)); }
  static Value array(std::vector<Value> v);
  static Value array_shared(SharedArray v) { return Value(in<14>(), std::move(v)); }
  static Value vector(std::vector<float> v);
  static Value vector_shared(SharedFloats v) { return Value(in<15>(), std::move(v)); }

  TypeTag tag() const noexcept { return static_cast<TypeTag>(payload_.index()); }
  bool is_null() const noexcept { return payload_.index() == 0; }
  bool is(TypeTag t) const noexcept { return tag() == t; }
  // The value's type; a VECTOR's dimension is its element count (kept to 16 bits).
  DataType data_type() const noexcept;

  // Payload access. Each requires the matching tag (checked: a wrong tag is an
  // internal error).
  std::int64_t as_integer() const { return get<1>(); }
  double as_real() const { return get<2>(); }
  std::string_view as_text() const { return get<3>(); }
  std::span<const std::uint8_t> as_blob() const { return get<4>(); }
  bool as_boolean() const { return get<5>(); }
  std::int64_t as_time() const { return get<6>(); }
  std::int32_t as_date() const { return get<7>(); }
  std::int64_t as_timestamp() const { return get<8>(); }
  const Interval& as_interval() const { return get<9>(); }
  std::string_view as_json() const { return get<10>(); }
  // The bytes of a JSONB, TSVECTOR or TSQUERY value.
  std::span<const std::uint8_t> shared_bytes() const;
  const SharedBytes& shared_bytes_ptr() const;
  const std::vector<Value>& as_array() const { return *get<14>(); }
  const SharedArray& array_ptr() const { return get<14>(); }
  const std::vector<float>& as_vector() const { return *get<15>(); }
  const SharedFloats& vector_ptr() const { return get<15>(); }
  // The bytes of any byte-string payload: TEXT, JSON, BLOB, JSONB, TSVECTOR,
  // TSQUERY.
  std::span<const std::uint8_t> byte_payload() const;

  // Moves the owned text out of a TEXT or JSON value.
  std::string take_text() &&;

  // ---- Orders (value_compare.cpp); results are -1, 0 or 1. ----
  // The engine's sort order: INTEGER pairs, INTERVAL pairs by total length and
  // ARRAY pairs element-wise; everything else through cmp_mixed. Not a strict
  // weak order (NaN equals everything; INTEGER/REAL mixes are not transitive):
  // sort with orvanta::stable_sort only.
  static int cmp(const Value& a, const Value& b);
  // The cross-type order of the comparison operators.
  static int cmp_mixed(const Value& a, const Value& b);

  // ---- Hash (value_hash.cpp): values equal under the hash tables' equality
  // hash alike. ----
  void hash(ValueHasher& hasher) const;

  // ---- Text forms (value_text.cpp) ----
  // The display text; never fails (undecodable payloads show as markers).
  void fmt_display(std::string& out) const;
  std::string to_display() const;

  // ---- Casts (value_cast.cpp) ----
  // The general conversion to `target`, or none when no conversion exists.
  static std::optional<Value> cast(Value v, DataType target);

  // ---- Canonical forms (key_encoding.cpp) ----
  // TEXT under NoCase or Rtrim becomes the TEXT of its collation key; an
  // INTERVAL, when no collation is given (none or IntervalLength), becomes its
  // canonical form; every other value is returned unchanged.
  Value normalize_for_collation(std::optional<Collation> collation) const;

  const Payload& payload() const noexcept { return payload_; }

 private:
  template <std::size_t I>
  using in = std::in_place_index_t<I>;
  template <std::size_t I, class T>
  Value(in<I> tag, T&& v) : payload_(tag, std::forward<T>(v)) {}

  template <std::size_t I>
  const std::variant_alternative_t<I, Payload>& get() const {
    if (payload_.index() != I) wrong_tag(I);
    return *std::get_if<I>(&payload_);
  }
  [[noreturn]] void wrong_tag(std::size_t wanted) const;
  static SharedBytes share(Bytes v) { return std::make_shared<const Bytes>(std::move(v)); }

  Payload payload_;
};

// The values of one table or result row, in column order.
using Row = std::vector<Value>;

}  // namespace orvanta::sql
