// ColumnMap: the name-to-position map of one row layout, through which column
// references in expressions are resolved, plus each column's declared collation.
//
// Layer: sql (schema). Keys are the ASCII-lower-cased names ('A'..'Z' only;
// other bytes, non-ASCII UTF-8 included, are kept). A name is entered twice:
// whole (a scope column keeps its "alias.column" form) and by its part after
// the last '.'; a name with an inner dot, as "x.b.id" (derived table x whose
// column is named "b.id"), a third time as its source key "x.id". A key met a
// second time marks its slot ambiguous; the slot keeps the position of the
// first column. Lookups compare bytes and do not fold case:
// callers pass names from SQL text lower-cased.
//
// Immutable once built, so any number of threads may read one map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/value/data_type.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql {

struct TableColumn;

struct ColumnSlot {
  bool ambiguous = false;    // a second column produced the same key
  std::size_t position = 0;  // the first column that produced the key
};

class ColumnMap {
 public:
  ColumnMap() = default;  // over no columns
  // Reads each column's name and collation only. Never fails.
  explicit ColumnMap(std::span<const TableColumn> columns);

  // A bare name: the whole names first, then the short names; "column '{}' not
  // found" or "column '{}' is ambiguous" with the name as given.
  Result<std::size_t, SqlError> resolve(std::string_view name) const;
  // "qualifier.name" among the whole names, then among the source keys, then
  // the bare name among the whole names, then a unique short name; errors
  // carry the joined text, and an ambiguous short name reports "not found".
  Result<std::size_t, SqlError> resolve_qualified(std::string_view qualifier,
                                                  std::string_view name) const;

  // The declared collation of a column; Binary past the end of the list.
  Collation collation(std::size_t position) const noexcept;
  std::span<const std::uint8_t> collations() const noexcept { return collations_; }
  // Some column is NoCase or Rtrim (IntervalLength and Binary do not count).
  bool has_collations() const noexcept { return has_collations_; }
  std::size_t size() const noexcept { return collations_.size(); }

  // The process-wide map over no columns, built on first use.
  static const ColumnMap& empty();

 private:
  // One key of a table: the bytes text_[offset, offset + length). A free
  // entry has no key (length kFree).
  struct Entry {
    std::size_t hash = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = kFree;
    ColumnSlot slot;
  };
  static constexpr std::uint32_t kFree = ~std::uint32_t{0};

  // Open-addressed tables with linear probing in entries_, the whole names,
  // the short names and (when some name has an inner dot) the source keys,
  // each of capacity_ entries (a power of two at
  // least twice the column count). A map is built for each statement that
  // resolves names, so it costs a few allocations, not one per name.
  void enter(std::size_t table, std::uint32_t offset, std::uint32_t length, std::size_t position);
  const ColumnSlot* find(std::size_t table, std::string_view key) const;

  std::string text_;  // the lower-cased whole names and source keys, back to back
  std::vector<Entry> entries_;
  std::size_t capacity_ = 0;
  std::vector<std::uint8_t> collations_;
  bool has_collations_ = false;
  bool has_source_names_ = false;  // the source-key table exists
};

}  // namespace orvanta::sql
