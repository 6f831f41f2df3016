// Collated text comparison and the row comparators the executors sort with.
//
// Layer: sql (values). Value::cmp and Value::cmp_mixed are declared in value.h.
//
// None of these comparators is a strict weak order (see Value::cmp): sort with
// orvanta::stable_sort (common/stable_sort.h), never std::sort or std::map.
// Every result is -1, 0 or 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sql/value/value.h"

namespace orvanta::sql {

// Compares two UTF-8 texts under a collation; none compares as Binary, and so
// does IntervalLength (it only affects INTERVAL keys).
int compare_text_collated(std::optional<Collation> collation, std::string_view a,
                          std::string_view b);

// TEXT pairs under `collation`, everything else by Value::cmp.
int compare_values_collated(const Value& a, const Value& b, std::optional<Collation> collation);

struct SortKey {
  std::size_t column = 0;
  bool descending = false;
  std::optional<Collation> collation;
};

// Rows compared key by key. NULLs go through Value::cmp (lowest), and DESC
// inverts that too.
int compare_rows_by_keys(std::span<const Value> a, std::span<const Value> b,
                         std::span<const SortKey> keys);

struct SortEntry {
  Value value;
  bool descending = false;
  bool nulls_first = false;
  std::optional<Collation> collation;
};

// Entries i and j: NULL against NULL equal, one NULL placed by its entry's
// nulls-first flag (not inverted by DESC).
int compare_sort_entries(std::span<const SortEntry> entries, std::size_t i, std::size_t j);

// The NULLS option of an ORDER BY item.
enum class NullsOrder : std::uint8_t {
  Last = 0,
  First = 1,
  Default = 2,  // not given: NULL is the smallest value
};

struct OrderByItem {
  bool descending = false;
  NullsOrder nulls = NullsOrder::Default;
};

// Two rows of pre-evaluated ORDER BY values, item by item; items past the end
// of `collations` use Binary.
int compare_order_by(std::span<const Value> a, std::span<const Value> b,
                     std::span<const OrderByItem> items,
                     std::span<const std::optional<Collation>> collations);

// One key column of rows[i] and rows[j], no collation; NULLs by `nulls_first`.
// Serves both the read-side and the write-side single-key sorts.
int cmp_single_sort_key(std::span<const Row> rows, std::size_t i, std::size_t j,
                        std::size_t column, bool descending, bool nulls_first);

// A prepared sort key of one row: the key is NULL, a byte string, or neither
// (compare the column values).
struct PreparedSortKey {
  enum class Kind : std::uint8_t { Null, Bytes, None };
  Kind kind = Kind::None;
  std::vector<std::uint8_t> bytes;
};

// As cmp_single_sort_key, comparing prepared byte strings where both rows have
// one.
int cmp_sort_keys(std::span<const Row> rows, std::span<const PreparedSortKey> prepared,
                  std::size_t i, std::size_t j, std::size_t column, bool descending,
                  bool nulls_first);

// Rows i and j of a window partition held flat with `width` values per row.
int compare_window_rows(std::span<const Value> flat, std::size_t width, std::size_t i,
                        std::size_t j, std::span<const OrderByItem> items,
                        std::span<const std::optional<Collation>> collations);

}  // namespace orvanta::sql
