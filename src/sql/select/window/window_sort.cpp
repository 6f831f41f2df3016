// The window sort, with its all-INTEGER shortcut.
#include "sql/select/window/window_sort.h"

#include <array>
#include <cstdint>

#include "common/stable_sort.h"
#include "sql/select/row_set_cancel.h"
#include "sql/select/window/window_partition.h"

namespace orvanta::sql::select {

namespace {

// One row's INTEGER keys and its index. Per key a rank places NULLs: 0 for a
// NULL sorted first, 1 for a value, 2 for a NULL sorted last.
template <std::size_t N>
struct IntegerKeyEntry {
  std::array<std::int64_t, N> key;
  std::array<std::uint8_t, N> rank;
  std::size_t row;
};

// Rows often arrive in window order already (ORDER BY the primary key of a
// table scan): then one pass shows it and the merge sort, which would leave
// them as they are, is skipped. Only for a total order: with a comparator
// that is not one (NaN), ordered neighbours do not make an ordered list.
template <class T, class Less>
bool sort_unless_ordered(std::vector<T>& items, Less less, const CancelFlag* cancel) {
  bool ordered = true;
  for (std::size_t i = 1; i < items.size() && ordered; ++i) {
    if ((i & 0xFF) == 0 && is_cancelled(cancel)) return false;
    ordered = !less(items[i], items[i - 1]);
  }
  if (ordered) return true;
  return stable_sort_cancellable(items, less, [&] { return is_cancelled(cancel); });
}

bool integer_keys_only(const RowValues& keys) {
  for (std::size_t r = 0; r < keys.rows(); ++r) {
    for (std::size_t k = 0; k < keys.width(); ++k) {
      const Value& v = keys.at(r, k);
      if (!v.is_null() && !v.is(TypeTag::Integer)) return false;
    }
  }
  return true;
}

bool nulls_first(const sql::OrderByItem& item) {
  return item.nulls == NullsOrder::Default ? !item.descending : item.nulls == NullsOrder::First;
}

using Partitions = std::vector<std::pair<std::size_t, std::size_t>>;

template <std::size_t N>
Result<std::optional<Partitions>, SqlError> sort_integer_keys(std::vector<std::size_t>& permutation,
                                                               const RowValues& keys,
                                                               std::span<const sql::OrderByItem> items,
                                                               std::size_t partition_keys, const CancelFlag* cancel) {
  std::vector<IntegerKeyEntry<N>> entries(permutation.size());
  for (std::size_t i = 0; i < permutation.size(); ++i) {
    IntegerKeyEntry<N>& e = entries[i];
    e.row = permutation[i];
    for (std::size_t k = 0; k < N; ++k) {
      const Value& v = keys.at(e.row, k);
      const bool null = v.is_null();
      e.key[k] = null ? 0 : v.as_integer();
      e.rank[k] = null ? (nulls_first(items[k]) ? 0 : 2) : 1;
    }
  }
  std::array<bool, N> descending{};
  for (std::size_t k = 0; k < N; ++k) descending[k] = items[k].descending;
  const bool done = sort_unless_ordered(
      entries,
      [&](const IntegerKeyEntry<N>& a, const IntegerKeyEntry<N>& b) {
        for (std::size_t k = 0; k < N; ++k) {
          if (a.rank[k] != b.rank[k]) return a.rank[k] < b.rank[k];
          if (a.key[k] != b.key[k]) return descending[k] ? a.key[k] > b.key[k] : a.key[k] < b.key[k];
        }
        return false;
      },
      cancel);
  if (!done) return std::unexpected(cancelled_error());
  Partitions partitions;
  std::size_t start = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ORV_CHECK(poll_cancel(cancel, i));
    permutation[i] = entries[i].row;
    if (i == 0) continue;
    const IntegerKeyEntry<N>& a = entries[i - 1];
    const IntegerKeyEntry<N>& b = entries[i];
    for (std::size_t k = 0; k < partition_keys; ++k) {
      if (a.rank[k] != b.rank[k] || a.key[k] != b.key[k]) {
        partitions.emplace_back(start, i);
        start = i;
        break;
      }
    }
  }
  partitions.emplace_back(start, entries.size());
  return std::optional<Partitions>(std::move(partitions));
}

// The general comparison over a copy of the keys, row after row.
Result<void, SqlError> sort_any_keys(std::vector<std::size_t>& permutation, const RowValues& keys,
                                     std::span<const sql::OrderByItem> items,
                                     std::span<const std::optional<Collation>> collations, const CancelFlag* cancel) {
  ValueMatrix copy = ORV_TRY(ValueMatrix::nulls(keys.rows(), keys.width()));
  for (std::size_t r = 0; r < keys.rows(); ++r) {
    const std::span<Value> row = copy.row(r);
    for (std::size_t k = 0; k < keys.width(); ++k) row[k] = keys.at(r, k);
  }
  const bool done = stable_sort_cancellable(
      permutation,
      [&](std::size_t a, std::size_t b) { return compare_order_by(copy.row(a), copy.row(b), items, collations) < 0; },
      [&] { return is_cancelled(cancel); });
  if (!done) return std::unexpected(cancelled_error());
  return {};
}

}  // namespace

Result<std::optional<Partitions>, SqlError> sort_window_rows(
    std::vector<std::size_t>& permutation, const RowValues& keys, std::span<const sql::OrderByItem> items,
    std::span<const std::optional<Collation>> collations, std::size_t partition_keys, const CancelFlag* cancel) {
  const std::size_t width = keys.width();
  if (width >= 1 && width <= 3 && items.size() == width && integer_keys_only(keys)) {
    if (width == 1) return sort_integer_keys<1>(permutation, keys, items, partition_keys, cancel);
    if (width == 2) return sort_integer_keys<2>(permutation, keys, items, partition_keys, cancel);
    return sort_integer_keys<3>(permutation, keys, items, partition_keys, cancel);
  }
  ORV_CHECK(sort_any_keys(permutation, keys, items, collations, cancel));
  return std::optional<Partitions>();
}

}  // namespace orvanta::sql::select
