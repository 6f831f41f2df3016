/*
 * Expands the one type table into arrays of display names and storage codes, both indexed by tag,
 * and derives the reverse array at compile time. The static assertions prove what the run-time
 * lookups rest on: the rows stand in tag order, and the codes are a permutation of 0 to 15.
 * Lookups by tag index directly and so need a declared TypeTag, while those that start from a raw
 * byte test its range first and return none beyond it.
 */
#include "sql/value/data_type.h"

#include <fmt/core.h>

#include <array>
#include <iterator>

namespace orvanta::sql {

namespace {

constexpr const char* kTypeNames[] = {
#define ORV_TYPE_NAME(variant, tag, code, name) name,
    ORV_SQL_TYPES(ORV_TYPE_NAME)
#undef ORV_TYPE_NAME
};

// Storage code by tag.
constexpr std::uint8_t kStorageCodes[] = {
#define ORV_CODE_BY_TAG(variant, tag, code, name) code,
    ORV_SQL_TYPES(ORV_CODE_BY_TAG)
#undef ORV_CODE_BY_TAG
};

static_assert(std::size(kTypeNames) == kTypeTagCount && std::size(kStorageCodes) == kTypeTagCount);

// The rows of the type table stand in tag order, so a tag indexes the arrays.
constexpr bool rows_in_tag_order() {
  int expected = 0;
  for (int tag : {
#define ORV_ROW_TAG(variant, tag, code, name) tag,
           ORV_SQL_TYPES(ORV_ROW_TAG)
#undef ORV_ROW_TAG
       }) {
    if (tag != expected++) return false;
  }
  return true;
}
static_assert(rows_in_tag_order());

constexpr bool storage_codes_are_a_permutation() {
  std::array<bool, kTypeTagCount> seen{};
  for (std::uint8_t code : kStorageCodes) {
    // The range test must come first, as it guards the index into `seen`. With 16 rows and 16
    // possible codes, no repeats means no gaps, so the inverse array below has every slot filled.
    if (code >= kTypeTagCount || seen[code]) return false;
    seen[code] = true;
  }
  return true;
}
static_assert(storage_codes_are_a_permutation());

// Tag by storage code: the inverse of kStorageCodes.
constexpr std::array<std::uint8_t, kTypeTagCount> kTagsByCode = [] {
  std::array<std::uint8_t, kTypeTagCount> tags{};
  // INTEGER has tag 1 and code 4, so slot 4 receives 1.
  for (int tag = 0; tag < kTypeTagCount; ++tag) tags[kStorageCodes[tag]] = static_cast<std::uint8_t>(tag);
  return tags;
}();

}  // namespace

const char* type_tag_name(TypeTag tag) noexcept {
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
  if (code >= kTypeTagCount) return std::nullopt;
  return static_cast<TypeTag>(kTagsByCode[code]);
}

}  // namespace orvanta::sql
