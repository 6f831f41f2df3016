#include "sql/rows/column_map.h"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "sql/rows/table_schema.h"

namespace orvanta::sql {

namespace {

constexpr std::size_t kFullNames = 0;
constexpr std::size_t kShortNames = 1;
constexpr std::size_t kSourceNames = 2;

// The first and the last '.' of a name with an inner dot, as "x.b.id" (the
// scope column x of a derived table whose column is named "b.id"); none for
// "x.id" or "id".
std::optional<std::pair<std::size_t, std::size_t>> source_key_parts(std::string_view name) {
  const std::size_t first = name.find('.');
  const std::size_t last = name.rfind('.');
  if (first == std::string_view::npos || first == last) return std::nullopt;
  return std::pair{first, last};
}

std::size_t key_hash(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }

Result<std::size_t, SqlError> slot_result(const ColumnSlot& slot, std::string_view reported) {
  if (slot.ambiguous) return std::unexpected(SqlError::AmbiguousColumn{std::string(reported)});
  return slot.position;
}

}  // namespace

ColumnMap::ColumnMap(std::span<const TableColumn> columns) {
  if (columns.empty()) return;
  std::size_t bytes = 0;
  for (const TableColumn& column : columns) {
    bytes += column.name.size();
    if (source_key_parts(column.name)) {
      has_source_names_ = true;
      bytes += column.name.size();
    }
  }
  text_.reserve(bytes);
  capacity_ = std::bit_ceil(columns.size() * 2);
  entries_.resize(capacity_ * (has_source_names_ ? 3 : 2));
  collations_.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto offset = static_cast<std::uint32_t>(text_.size());
    for (char c : columns[i].name) text_.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    const auto length = static_cast<std::uint32_t>(columns[i].name.size());
    const std::string_view lowered(text_.data() + offset, length);
    const std::size_t dot = lowered.rfind('.');
    const auto short_offset = dot == std::string_view::npos ? 0 : static_cast<std::uint32_t>(dot + 1);
    const std::optional<std::pair<std::size_t, std::size_t>> source = source_key_parts(lowered);
    enter(kShortNames, offset + short_offset, length - short_offset, i);
    enter(kFullNames, offset, length, i);
    if (source) {
      // text_ was reserved for these keys: the copies below do not move it.
      const auto source_offset = static_cast<std::uint32_t>(text_.size());
      text_.append(text_, offset, source->first + 1);
      text_.append(text_, offset + source->second + 1, length - source->second - 1);
      enter(kSourceNames, source_offset, static_cast<std::uint32_t>(text_.size()) - source_offset, i);
    }
    const auto byte = static_cast<std::uint8_t>(columns[i].collation);
    collations_.push_back(byte);
    has_collations_ |= columns[i].collation == Collation::NoCase ||
                       columns[i].collation == Collation::Rtrim;
  }
}

void ColumnMap::enter(std::size_t table, std::uint32_t offset, std::uint32_t length,
                      std::size_t position) {
  const std::string_view key(text_.data() + offset, length);
  const std::size_t hash = key_hash(key);
  Entry* const base = entries_.data() + table * capacity_;
  for (std::size_t at = hash & (capacity_ - 1);; at = (at + 1) & (capacity_ - 1)) {
    Entry& entry = base[at];
    if (entry.length == kFree) {
      entry = Entry{hash, offset, length, ColumnSlot{false, position}};
      return;
    }
    if (entry.hash == hash && std::string_view(text_.data() + entry.offset, entry.length) == key) {
      entry.slot.ambiguous = true;
      return;
    }
  }
}

const ColumnSlot* ColumnMap::find(std::size_t table, std::string_view key) const {
  if (capacity_ == 0) return nullptr;
  const std::size_t hash = key_hash(key);
  const Entry* const base = entries_.data() + table * capacity_;
  for (std::size_t at = hash & (capacity_ - 1);; at = (at + 1) & (capacity_ - 1)) {
    const Entry& entry = base[at];
    if (entry.length == kFree) return nullptr;
    if (entry.hash == hash && std::string_view(text_.data() + entry.offset, entry.length) == key)
      return &entry.slot;
  }
}

Result<std::size_t, SqlError> ColumnMap::resolve(std::string_view name) const {
  if (const ColumnSlot* s = find(kFullNames, name)) return slot_result(*s, name);
  if (const ColumnSlot* s = find(kShortNames, name)) return slot_result(*s, name);
  return std::unexpected(SqlError::ColumnNotFound{std::string(name)});
}

Result<std::size_t, SqlError> ColumnMap::resolve_qualified(std::string_view qualifier,
                                                           std::string_view name) const {
  // Evaluation resolves names per row: a short joined name is built on the
  // stack, with no allocation.
  std::array<char, 96> buffer;
  std::string long_joined;
  std::string_view joined;
  if (qualifier.size() + 1 + name.size() <= buffer.size()) {
    char* out = std::copy(qualifier.begin(), qualifier.end(), buffer.data());
    *out++ = '.';
    out = std::copy(name.begin(), name.end(), out);
    joined = std::string_view(buffer.data(), static_cast<std::size_t>(out - buffer.data()));
  } else {
    long_joined = fmt::format("{}.{}", qualifier, name);
    joined = long_joined;
  }
  if (const ColumnSlot* s = find(kFullNames, joined)) return slot_result(*s, joined);
  if (has_source_names_) {
    if (const ColumnSlot* s = find(kSourceNames, joined)) return slot_result(*s, joined);
  }
  if (const ColumnSlot* s = find(kFullNames, name)) return slot_result(*s, joined);
  if (const ColumnSlot* s = find(kShortNames, name); s != nullptr && !s->ambiguous) {
    return s->position;
  }
  return std::unexpected(SqlError::ColumnNotFound{std::string(joined)});
}

Collation ColumnMap::collation(std::size_t position) const noexcept {
  if (position >= collations_.size()) return Collation::Binary;
  return collation_from_byte(collations_[position]).value_or(Collation::Binary);
}

const ColumnMap& ColumnMap::empty() {
  static const ColumnMap map;
  return map;
}

}  // namespace orvanta::sql
