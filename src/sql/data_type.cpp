/*
 * Translates type tags to display names and to and from storage codes by indexing fixed tables,
 * and turns stored bytes into enum values after a range check.
 */
#include "sql/data_type.h"

#include <fmt/format.h>

namespace orvanta::sql {

namespace {

// Indexed by tag value, so the order must follow TypeTag.
constexpr const char* kTypeNames[kTypeTagCount] = {
    "NULL", "INTEGER", "REAL", "TEXT", "BLOB", "BOOLEAN", "TIME", "DATE",
    "TIMESTAMP", "INTERVAL", "JSON", "JSONB", "TSVECTOR", "TSQUERY", "ARRAY", "VECTOR",
};

// Storage code by tag.
constexpr std::uint8_t kStorageCodes[kTypeTagCount] = {0, 4, 5, 2, 1, 3, 6, 7,
                                                        8, 9, 10, 11, 12, 13, 14, 15};
// Tag by storage code.
constexpr std::uint8_t kTagsByCode[kTypeTagCount] = {0, 4, 3, 5, 1, 2, 6, 7,
                                                     8, 9, 10, 11, 12, 13, 14, 15};

}  // namespace

const char* type_tag_name(TypeTag tag) noexcept {
  // The tag is not range-checked; it must be below kTypeTagCount.
  return kTypeNames[static_cast<std::uint16_t>(tag)];
}

void DataType::fmt_display(std::string& out) const {
  out += type_tag_name(tag_);
  if (tag_ == TypeTag::Vector) fmt::format_to(std::back_inserter(out), "({})", dim_);
}

std::string DataType::to_string() const {
  std::string out;
  fmt_display(out);
  return out;
}

std::optional<Collation> collation_from_byte(std::uint8_t byte) noexcept {
  if (byte > 3) return std::nullopt;
  return static_cast<Collation>(byte);
}

StorageTypeCode storage_code_of(TypeTag tag) noexcept {
  return static_cast<StorageTypeCode>(kStorageCodes[static_cast<std::uint16_t>(tag)]);
}

std::optional<TypeTag> tag_of_storage_code(std::uint8_t code) noexcept {
  // The byte may come from stored data, so it is checked before indexing. INTEGER shows the round
  // trip: tag 1 is stored as 4, and entry 4 here gives 1 back.
  if (code >= kTypeTagCount) return std::nullopt;
  return static_cast<TypeTag>(kTagsByCode[code]);
}

}  // namespace orvanta::sql
