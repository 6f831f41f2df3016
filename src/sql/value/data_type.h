// SQL data types, collations and the one-byte storage type codes.
//
// Layer: sql (values). Depends only on the standard library.
//
// The DataType tags are fixed numbers that other layers store and compare; the
// storage type code is the byte written before every stored value in rows and
// keys. Both come from the one table below, which also names each type; the
// codes differ from the tags for the first six types (BLOB sorts first, then
// TEXT, BOOLEAN, INTEGER, REAL).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// X(variant, tag, storage code, display name), one row per type in tag order.
#define ORV_SQL_TYPES(X)            \
  X(Null, 0, 0, "NULL")             \
  X(Integer, 1, 4, "INTEGER")       \
  X(Real, 2, 5, "REAL")             \
  X(Text, 3, 2, "TEXT")             \
  X(Blob, 4, 1, "BLOB")             \
  X(Boolean, 5, 3, "BOOLEAN")       \
  X(Time, 6, 6, "TIME")             \
  X(Date, 7, 7, "DATE")             \
  X(Timestamp, 8, 8, "TIMESTAMP")   \
  X(Interval, 9, 9, "INTERVAL")     \
  X(Json, 10, 10, "JSON")           \
  X(Jsonb, 11, 11, "JSONB")         \
  X(TsVector, 12, 12, "TSVECTOR")   \
  X(TsQuery, 13, 13, "TSQUERY")     \
  X(Array, 14, 14, "ARRAY")         \
  X(Vector, 15, 15, "VECTOR")

namespace orvanta::sql {

enum class TypeTag : std::uint16_t {
#define ORV_TYPE_TAG(variant, tag, code, name) variant = tag,
  ORV_SQL_TYPES(ORV_TYPE_TAG)
#undef ORV_TYPE_TAG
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
#define ORV_STORAGE_CODE(variant, tag, code, name) variant = code,
  ORV_SQL_TYPES(ORV_STORAGE_CODE)
#undef ORV_STORAGE_CODE
};

StorageTypeCode storage_code_of(TypeTag tag) noexcept;
// The tag for a storage code byte, or none for bytes above 15.
std::optional<TypeTag> tag_of_storage_code(std::uint8_t code) noexcept;

}  // namespace orvanta::sql
