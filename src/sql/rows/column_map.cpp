#include "sql/rows/column_map.h"

#include <algorithm>
#include <array>

#include <fmt/core.h>

#include "sql/rows/table_schema.h"

namespace orvanta::sql {

namespace {

std::string ascii_lower(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string short_key(const std::string& lowered) {
  const std::size_t dot = lowered.rfind('.');
  return dot == std::string::npos ? lowered : lowered.substr(dot + 1);
}

Result<std::size_t, SqlError> slot_result(const ColumnSlot& slot, std::string_view reported) {
  if (slot.ambiguous) return std::unexpected(SqlError::AmbiguousColumn{std::string(reported)});
  return slot.position;
}

}  // namespace

ColumnMap::ColumnMap(std::span<const TableColumn> columns) {
  collations_.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    std::string lowered = ascii_lower(columns[i].name);
    enter(short_names_, short_key(lowered), i);
    enter(full_names_, std::move(lowered), i);
    const auto byte = static_cast<std::uint8_t>(columns[i].collation);
    collations_.push_back(byte);
    has_collations_ |= columns[i].collation == Collation::NoCase ||
                       columns[i].collation == Collation::Rtrim;
  }
}

void ColumnMap::enter(Slots& slots, std::string key, std::size_t position) {
  auto [it, inserted] = slots.try_emplace(std::move(key), ColumnSlot{false, position});
  if (!inserted) it->second.ambiguous = true;
}

const ColumnSlot* ColumnMap::find(const Slots& slots, std::string_view key) {
  const auto it = slots.find(key);
  return it == slots.end() ? nullptr : &it->second;
}

Result<std::size_t, SqlError> ColumnMap::resolve(std::string_view name) const {
  if (const ColumnSlot* s = find(full_names_, name)) return slot_result(*s, name);
  if (const ColumnSlot* s = find(short_names_, name)) return slot_result(*s, name);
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
  if (const ColumnSlot* s = find(full_names_, joined)) return slot_result(*s, joined);
  if (const ColumnSlot* s = find(full_names_, name)) return slot_result(*s, joined);
  if (const ColumnSlot* s = find(short_names_, name); s != nullptr && !s->ambiguous) {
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
