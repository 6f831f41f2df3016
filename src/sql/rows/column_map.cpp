#include "sql/rows/column_map.h"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>

#include <fmt/core.h>

#include "common/never_destroyed.h"
#include "sql/rows/table_schema.h"

namespace orvanta::sql {

namespace {

constexpr std::size_t kFullNames = 0;
constexpr std::size_t kShortNames = 1;
constexpr std::size_t kItemNames = 2;
constexpr std::size_t kQualifiers = 3;

std::size_t key_hash(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }

Result<std::size_t, SqlError> slot_result(const ColumnSlot& slot, std::string_view reported) {
  if (slot.ambiguous) return std::unexpected(SqlError::AmbiguousColumn{std::string(reported)});
  return slot.position;
}

}  // namespace

std::string_view answer_name(std::string_view lowered, const TableColumn& column) {
  const std::size_t prefix = std::min<std::size_t>(column.item_prefix, lowered.size());
  return name_answer(lowered.substr(prefix), column.answer_from);
}

ColumnMap::ColumnMap(std::span<const TableColumn> columns) {
  if (columns.empty()) return;
  std::size_t bytes = 0;
  for (const TableColumn& column : columns) {
    bytes += column.name.size();
    if (column.item_prefix > 0) {
      has_items_ = true;
      bytes += column.name.size();
    }
  }
  text_.reserve(bytes);
  capacity_ = std::bit_ceil(columns.size() * 2);
  entries_.resize(capacity_ * (has_items_ ? 4 : 2));
  collations_.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto offset = static_cast<std::uint32_t>(text_.size());
    for (char c : columns[i].name) text_.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    const auto length = static_cast<std::uint32_t>(columns[i].name.size());
    const std::string_view lowered(text_.data() + offset, length);
    const std::string_view answer = answer_name(lowered, columns[i]);
    const auto answer_offset = static_cast<std::uint32_t>(answer.data() - text_.data());
    enter(kShortNames, answer_offset, static_cast<std::uint32_t>(answer.size()), i);
    const std::size_t prefix = std::min<std::size_t>(columns[i].item_prefix, length);
    enter(kFullNames, offset, length, i, answer.size() == length, prefix > 0);
    if (prefix > 0) {
      // "qualifier." then the answer name, the key of a qualified reference;
      // text_ was reserved for these keys: the copies below do not move it.
      const auto key_offset = static_cast<std::uint32_t>(text_.size());
      text_.append(text_, offset, prefix);
      text_.append(text_, answer_offset, answer.size());
      enter(kItemNames, key_offset, static_cast<std::uint32_t>(text_.size()) - key_offset, i);
      enter(kQualifiers, offset, static_cast<std::uint32_t>(prefix - 1), i);
    }
    const auto byte = static_cast<std::uint8_t>(columns[i].collation);
    collations_.push_back(byte);
    has_collations_ |= columns[i].collation == Collation::NoCase ||
                       columns[i].collation == Collation::Rtrim;
  }
}

void ColumnMap::enter(std::size_t table, std::uint32_t offset, std::uint32_t length,
                      std::size_t position, bool own_answer, bool item_qualified) {
  const std::string_view key(text_.data() + offset, length);
  const std::size_t hash = key_hash(key);
  Entry* const base = entries_.data() + table * capacity_;
  for (std::size_t at = hash & (capacity_ - 1);; at = (at + 1) & (capacity_ - 1)) {
    Entry& entry = base[at];
    if (entry.length == kFree) {
      entry = Entry{hash, offset, length, ColumnSlot{false, position}, own_answer, item_qualified};
      return;
    }
    if (entry.hash == hash && std::string_view(text_.data() + entry.offset, entry.length) == key) {
      entry.slot.ambiguous = true;
      entry.item_qualified = entry.item_qualified && item_qualified;
      return;
    }
  }
}

const ColumnSlot* ColumnMap::find(std::size_t table, std::string_view key, bool answers_only) const {
  const Entry* entry = find_entry(table, key);
  return entry == nullptr || (answers_only && entry->own_answer) ? nullptr : &entry->slot;
}

const ColumnMap::Entry* ColumnMap::find_entry(std::size_t table, std::string_view key) const {
  if (capacity_ == 0) return nullptr;
  const std::size_t hash = key_hash(key);
  const Entry* const base = entries_.data() + table * capacity_;
  for (std::size_t at = hash & (capacity_ - 1);; at = (at + 1) & (capacity_ - 1)) {
    const Entry& entry = base[at];
    if (entry.length == kFree) return nullptr;
    if (entry.hash == hash && std::string_view(text_.data() + entry.offset, entry.length) == key) return &entry;
  }
}

Result<std::size_t, SqlError> ColumnMap::resolve(std::string_view name) const {
  if (has_items_) {
    // Over items a name is a column's own text: "t.v" is the column that
    // carries it (d."t.v", an alias), never t's v, whose whole name only
    // joins its item to its column and is reached by a qualified reference.
    if (const ColumnSlot* s = find(kShortNames, name)) return slot_result(*s, name);
    const Entry* whole = find_entry(kFullNames, name);
    if (whole != nullptr && !whole->item_qualified) return slot_result(whole->slot, name);
    return std::unexpected(SqlError::ColumnNotFound{std::string(name)});
  }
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
  if (has_items_) {
    // A qualifier that names an item of this scope reads that item's columns
    // only. One that names none here (a pseudo row's, as excluded) reads the
    // whole name, else a column only one item has.
    if (const ColumnSlot* s = find(kItemNames, joined)) return slot_result(*s, joined);
    if (find(kQualifiers, qualifier) == nullptr) {
      if (const ColumnSlot* s = find(kFullNames, joined)) return slot_result(*s, joined);
      if (const ColumnSlot* s = find(kShortNames, name); s != nullptr && !s->ambiguous) return s->position;
    }
    return std::unexpected(SqlError::ColumnNotFound{std::string(joined)});
  }
  // Without item qualifiers the scope is the one item the qualifier names: two
  // of its columns that answer to the name are ambiguous. A whole name that is
  // its own answer (a derived "x.v") is not the joined text of a reference.
  if (const ColumnSlot* s = find(kFullNames, joined, true)) return slot_result(*s, joined);
  if (const ColumnSlot* s = find(kShortNames, name)) return slot_result(*s, joined);
  if (const ColumnSlot* s = find(kFullNames, name)) return slot_result(*s, joined);
  return std::unexpected(SqlError::ColumnNotFound{std::string(joined)});
}

Collation ColumnMap::collation(std::size_t position) const noexcept {
  if (position >= collations_.size()) return Collation::Binary;
  return collation_from_byte(collations_[position]).value_or(Collation::Binary);
}

const ColumnMap& ColumnMap::empty() {
  static const NeverDestroyed<ColumnMap> map;
  return *map;
}

}  // namespace orvanta::sql
