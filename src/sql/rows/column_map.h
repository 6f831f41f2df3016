// ColumnMap: the name-to-position map of one row layout, through which column
// references in expressions are resolved, plus each column's declared collation.
//
// Layer: sql (schema). Keys are the ASCII-lower-cased names ('A'..'Z' only;
// other bytes, non-ASCII UTF-8 included, are kept). A name is entered whole
// (a scope column keeps its "alias.column" form) and by the name it answers
// to (TableColumn::answer_from: "a.id" and "x.b.id" answer to "id", a stored
// column "x.v" and the output of w."x.v" to "x.v"); a column of a FROM
// clause's scope (its item_prefix set) also under "qualifier.answer"
// ("x.id" for "x.b.id"), and its qualifier is recorded. A key met a second
// time marks its slot ambiguous; the slot keeps the position of the first
// column. Lookups compare bytes and do not fold case: callers pass names from
// SQL text lower-cased.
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

// The part of a column's lower-cased name `lowered` that references answer
// to: past its item qualifier, then as its answer_from says ("x.b.id" and
// "b.id" answer to "id", a stored "x.v" to "x.v", the output of b."x.v" to
// "x.v").
std::string_view answer_name(std::string_view lowered, const TableColumn& column);

class ColumnMap {
 public:
  ColumnMap() = default;  // over no columns
  // Reads each column's name and collation only. Never fails.
  explicit ColumnMap(std::span<const TableColumn> columns);

  // A bare name: in a scope of items, the answer names, then the whole names
  // that are not "item.answer"; otherwise the whole names first, then the
  // answer names. "column '{}' not found" or "column '{}' is ambiguous" with
  // the name as given.
  Result<std::size_t, SqlError> resolve(std::string_view name) const;
  // "qualifier.name". In a scope of items (some column has an item
  // qualifier): among the columns of the item the qualifier names, else, for
  // a qualifier of no item here, the whole name "qualifier.name", then a
  // column only one item answers with. In a scope without item qualifiers
  // (one item, which the qualifier names): the whole name "qualifier.name"
  // of a column that answers to less than it, then its columns that answer
  // to the name (two are ambiguous), then the whole name "name". Errors carry
  // the joined text.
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
    bool own_answer = false;  // a whole name that is also its column's answer
    bool item_qualified = false;  // a whole name "item.answer" (every column it was met for)
  };
  static constexpr std::uint32_t kFree = ~std::uint32_t{0};

  // Open-addressed tables with linear probing in entries_, the whole names,
  // the answer names and (when some column has an item qualifier) the
  // "qualifier.answer" keys and the qualifiers, each of capacity_ entries (a
  // power of two at least twice the column count). A map is built for each
  // statement that resolves names, so it costs a few allocations, not one
  // per name.
  void enter(std::size_t table, std::uint32_t offset, std::uint32_t length, std::size_t position,
             bool own_answer = false, bool item_qualified = false);
  // `answers_only`: a key entered as its own answer counts as absent.
  const ColumnSlot* find(std::size_t table, std::string_view key, bool answers_only = false) const;
  const Entry* find_entry(std::size_t table, std::string_view key) const;

  std::string text_;  // the lower-cased whole names and qualified keys, back to back
  std::vector<Entry> entries_;
  std::size_t capacity_ = 0;
  std::vector<std::uint8_t> collations_;
  bool has_collations_ = false;
  bool has_items_ = false;  // some column has an item qualifier: the last two tables exist
};

}  // namespace orvanta::sql
