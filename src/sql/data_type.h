// SQL data types, collations and the one-byte storage type codes.
//
// Layer: sql (values). Depends only on the standard library.
//
// The DataType tags are fixed numbers that other layers store and compare; the
// storage type code is the byte written before every stored value in rows and
// keys, and differs from the tag order for the first six codes:
//
//   TAG  TYPE        STORAGE CODE
//    0   NULL          0
//    1   INTEGER       4
//    2   REAL          5
//    3   TEXT          2
//    4   BLOB          1
//    5   BOOLEAN       3
//    6.. 15          same as the tag (TIME, DATE, TIMESTAMP, INTERVAL, JSON, JSONB,
//                    TSVECTOR, TSQUERY, ARRAY, VECTOR)
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvanta::sql {

enum class TypeTag : std::uint16_t {
  Null = 0,
  Integer = 1,
  Real = 2,
  Text = 3,
  Blob = 4,
  Boolean = 5,
  Time = 6,
  Date = 7,
  Timestamp = 8,
  Interval = 9,
  Json = 10,
  Jsonb = 11,
  TsVector = 12,
  TsQuery = 13,
  Array = 14,
  Vector = 15,
};

inline constexpr int kTypeTagCount = 16;

// A column or expression type: a tag and, for Vector only, its dimension.
class DataType {
 public:
  constexpr DataType() = default;
  constexpr DataType(TypeTag tag) : tag_(tag) {}  // NOLINT: a plain tag is a type
  static constexpr DataType vector(std::uint16_t dim) {
    DataType t(TypeTag::Vector);
    t.dim_ = dim;
    return t;
  }

  constexpr TypeTag tag() const noexcept { return tag_; }
  // The vector dimension; 0 for every other type.
  constexpr std::uint16_t dim() const noexcept { return dim_; }

  // Tags equal and, for Vector, dimensions equal.
  friend constexpr bool operator==(DataType a, DataType b) noexcept {
    return a.tag_ == b.tag_ && (a.tag_ != TypeTag::Vector || a.dim_ == b.dim_);
  }

  // The display name: "INTEGER", ..., "VECTOR(3)".
  void fmt_display(std::string& out) const;
  std::string to_string() const;

 private:
  TypeTag tag_ = TypeTag::Null;
  std::uint16_t dim_ = 0;  // Vector only
};

// The display name of a tag alone ("VECTOR" without a dimension).
const char* type_tag_name(TypeTag tag) noexcept;

// How TEXT compares. The stored byte 3 (IntervalLength) is the "none" of a
// column without a declared collation where the catalog says so: TEXT compares
// as Binary, and INTERVAL keys are put into canonical form.
enum class Collation : std::uint8_t {
  Binary = 0,
  NoCase = 1,
  Rtrim = 2,
  IntervalLength = 3,
};

// The stored collation byte 3: no collation.
inline constexpr Collation kNoCollation = Collation::IntervalLength;

// The collation for a stored byte, or none for bytes above 3.
std::optional<Collation> collation_from_byte(std::uint8_t byte) noexcept;

enum class StorageTypeCode : std::uint8_t {
  Null = 0,
  Blob = 1,
  Text = 2,
  Boolean = 3,
  Integer = 4,
  Real = 5,
  Time = 6,
  Date = 7,
  Timestamp = 8,
  Interval = 9,
  Json = 10,
  Jsonb = 11,
  TsVector = 12,
  TsQuery = 13,
  Array = 14,
  Vector = 15,
};

StorageTypeCode storage_code_of(TypeTag tag) noexcept;
// The tag for a storage code byte, or none for bytes above 15.
std::optional<TypeTag> tag_of_storage_code(std::uint8_t code) noexcept;

}  // namespace orvanta::sql
