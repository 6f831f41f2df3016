// ColumnMap: the name-to-position map of one row layout, through which column
// references in expressions are resolved, plus each column's declared collation.
//
// Layer: sql (schema). Keys are the ASCII-lower-cased names ('A'..'Z' only;
// other bytes, non-ASCII UTF-8 included, are kept). A name is entered twice:
// whole (a scope column keeps its "alias.column" form) and by its part after
// the last '.'. A key met a second time marks its slot ambiguous; the slot keeps
// the position of the first column. Lookups compare bytes and do not fold case:
// callers pass names from SQL text lower-cased.
//
// Immutable once built, so any number of threads may read one map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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
  // "qualifier.name" among the whole names, then the bare name among the whole
  // names, then a unique short name; errors carry the joined text, and an
  // ambiguous short name reports "not found".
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
  // Looked up by string_view without copying the name.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  using Slots = std::unordered_map<std::string, ColumnSlot, NameHash, std::equal_to<>>;
  static void enter(Slots& slots, std::string key, std::size_t position);
  static const ColumnSlot* find(const Slots& slots, std::string_view key);

  std::vector<std::uint8_t> collations_;
  Slots full_names_;
  Slots short_names_;
  bool has_collations_ = false;
};

}  // namespace orvanta::sql
