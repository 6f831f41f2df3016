// Full sort and top-k over a permutation of row indexes.
#include "sql/select/order_by_sort.h"

#include <bit>
#include <numeric>
#include <utility>

#include "common/internal_error.h"
#include "common/stable_sort.h"
#include "sql/rows/column_map.h"
#include "sql/frontend/expr.h"
#include "sql/select/select_context.h"
#include "sql/rows/table_schema.h"
#include "sql/value/value_compare.h"

namespace orvanta::sql::select {

using frontend::OrderByItem;

namespace {

// Below this ratio of rows to k a bounded heap beats a selection pass: each
// row costs one comparison against the heap top and only the few rows that
// enter the heap pay log k more.
constexpr std::size_t kHeapRatio = 16;

// A three-way row comparator turned into the strict order of top-k: ties are
// broken by input position, so every entry is distinct and the k smallest are
// exactly the first k of the stable full sort. Counts comparisons and reads
// the cancel flag once every 256 of them.
template <class Cmp>
class TopKOrder {
 public:
  TopKOrder(Cmp& cmp, const CancelFlag* cancel) : cmp_(cmp), cancel_(cancel) {}

  bool less(std::size_t a, std::size_t b) {
    if ((count_++ & 0xFF) == 0 && is_cancelled(cancel_)) stopped_ = true;
    const int c = cmp_(a, b);
    return c != 0 ? c < 0 : a < b;
  }
  bool stopped() const noexcept { return stopped_; }

 private:
  Cmp& cmp_;
  const CancelFlag* cancel_;
  std::size_t count_ = 0;
  bool stopped_ = false;
};

// Restores the max-heap property below `at` in heap[0, size).
template <class Order>
void sift_down(std::vector<std::size_t>& heap, std::size_t at, Order& order) {
  const std::size_t size = heap.size();
  for (;;) {
    const std::size_t left = 2 * at + 1;
    if (left >= size) return;
    std::size_t largest = left;
    if (left + 1 < size && order.less(heap[left], heap[left + 1])) largest = left + 1;
    if (!order.less(heap[at], heap[largest])) return;
    std::swap(heap[at], heap[largest]);
    at = largest;
  }
}

// The k smallest of perm (k < perm.size()) through a bounded max-heap.
template <class Order>
void heap_select(std::vector<std::size_t>& perm, std::size_t k, Order& order) {
  std::vector<std::size_t> heap(perm.begin(), perm.begin() + static_cast<std::ptrdiff_t>(k));
  for (std::size_t i = k / 2; i-- > 0;) sift_down(heap, i, order);
  for (std::size_t i = k; i < perm.size() && !order.stopped(); ++i) {
    if (order.less(perm[i], heap[0])) {
      heap[0] = perm[i];
      sift_down(heap, 0, order);
    }
  }
  perm = std::move(heap);
}

// Moves the k smallest entries of perm to its front (k < perm.size()) by
// three-way partitioning around a median of three. The pass budget bounds the
// work on adversarial input: when it runs out the remaining range is sorted.
template <class Order>
void partition_select(std::vector<std::size_t>& perm, std::size_t k, Order& order) {
  const std::size_t target = k - 1;
  std::size_t lo = 0, hi = perm.size();
  int budget = 2 * std::bit_width(perm.size());
  while (hi - lo > 1 && !order.stopped()) {
    if (budget-- == 0) {
      std::vector<std::size_t> range(perm.begin() + static_cast<std::ptrdiff_t>(lo),
                                     perm.begin() + static_cast<std::ptrdiff_t>(hi));
      stable_sort(range, [&order](std::size_t a, std::size_t b) { return order.less(a, b); });
      std::copy(range.begin(), range.end(), perm.begin() + static_cast<std::ptrdiff_t>(lo));
      return;
    }
    std::size_t a = perm[lo], b = perm[lo + (hi - lo) / 2], c = perm[hi - 1];
    if (order.less(b, a)) std::swap(a, b);  // a <= b
    const std::size_t pivot = order.less(c, b) ? (order.less(c, a) ? a : c) : b;
    std::size_t lt = lo, i = lo, gt = hi;
    while (i < gt && !order.stopped()) {
      if (order.less(perm[i], pivot)) {
        std::swap(perm[lt++], perm[i++]);
      } else if (order.less(pivot, perm[i])) {
        std::swap(perm[i], perm[--gt]);
      } else {
        ++i;
      }
    }
    if (target < lt) {
      hi = lt;
    } else if (target < gt) {
      return;
    } else {
      lo = gt;
    }
  }
}

// Orders perm by `cmp` and keeps its first `limit` entries.
template <class Cmp>
Result<void, SqlError> order_permutation(std::vector<std::size_t>& perm, Cmp cmp,
                                         std::optional<std::size_t> limit,
                                         const CancelFlag* cancel) {
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  const std::size_t n = perm.size();
  if (!limit || *limit >= n) {
    const bool done = stable_sort_cancellable(
        perm, [&cmp](std::size_t a, std::size_t b) { return cmp(a, b) < 0; },
        [cancel] { return is_cancelled(cancel); });
    if (!done || is_cancelled(cancel)) return std::unexpected(cancelled_error());
    return {};
  }
  const std::size_t k = *limit;
  if (k == 0) {
    perm.clear();
    return {};
  }
  TopKOrder<Cmp> order(cmp, cancel);
  if (k <= n / kHeapRatio) {
    heap_select(perm, k, order);
  } else {
    partition_select(perm, k, order);
    perm.resize(k);
  }
  if (order.stopped()) return std::unexpected(cancelled_error());
  const bool done = stable_sort_cancellable(
      perm, [&order](std::size_t a, std::size_t b) { return order.less(a, b); },
      [cancel] { return is_cancelled(cancel); });
  if (!done || order.stopped() || is_cancelled(cancel)) return std::unexpected(cancelled_error());
  return {};
}

std::vector<std::size_t> identity_permutation(std::size_t n) {
  std::vector<std::size_t> perm(n);
  std::iota(perm.begin(), perm.end(), std::size_t{0});
  return perm;
}

template <class Cmp>
Result<void, SqlError> order_rows_by(std::vector<Row>& rows, Cmp cmp,
                                     std::optional<std::size_t> limit, const CancelFlag* cancel) {
  std::vector<std::size_t> perm = identity_permutation(rows.size());
  ORV_CHECK(order_permutation(perm, std::move(cmp), limit, cancel));
  return apply_row_permutation(rows, perm, perm.size(), cancel);
}

bool all_rows_reach(std::span<const Row> rows, std::size_t column) {
  for (const Row& r : rows) {
    if (column >= r.size()) return false;
  }
  return true;
}

// A plain key column holding only INTEGERs and NULLs, copied into compact
// arrays: comparisons then read two cache-friendly arrays instead of chasing
// each row, with the same order as cmp_single_sort_key.
struct IntegerColumn {
  std::vector<std::int64_t> values;
  std::vector<std::uint8_t> nulls;

  int compare(std::size_t a, std::size_t b, bool descending, bool nulls_first) const {
    const bool an = nulls[a] != 0, bn = nulls[b] != 0;
    if (an || bn) {
      if (an && bn) return 0;
      return an == nulls_first ? -1 : 1;
    }
    const int c = values[a] < values[b] ? -1 : (values[b] < values[a] ? 1 : 0);
    return descending ? -c : c;
  }
};

std::optional<IntegerColumn> integer_column(std::span<const Row> rows, std::size_t column) {
  IntegerColumn out;
  out.values.resize(rows.size());
  out.nulls.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Value& v = rows[i][column];
    if (v.is(TypeTag::Integer)) {
      out.values[i] = v.as_integer();
    } else if (v.is_null()) {
      out.nulls[i] = 1;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Sorts by key vectors evaluated per row (general kind).
Result<void, SqlError> order_by_key_vectors(std::vector<Row>& rows, const SortKeys& keys,
                                            std::span<const OrderByItem> order_by,
                                            const KeyCollations& collations,
                                            std::optional<std::size_t> limit,
                                            const CancelFlag* cancel) {
  if (keys.size() != rows.size()) unreachable("one ORDER BY key vector per row");
  const std::vector<sql::OrderByItem> directions = sort_directions(order_by);
  for (const Row& key : keys) {
    if (key.size() < directions.size()) unreachable("one ORDER BY key per item");
  }
  auto cmp = [&](std::size_t a, std::size_t b) {
    return compare_order_by(keys[a], keys[b], directions, collations);
  };
  return order_rows_by(rows, cmp, limit, cancel);
}

// The shortcuts of a lone column, then the general kind.
Result<void, SqlError> order_rows(std::vector<Row>& rows, std::span<const OrderByItem> order_by,
                                  const ColumnMap& columns, std::optional<std::size_t> limit,
                                  const SelectContext& context) {
  const CancelFlag* cancel = context.cancel;
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  if (limit && *limit == 0) {
    rows.clear();
    return {};
  }
  if (order_by.empty() || rows.empty()) {
    if (limit && *limit < rows.size()) rows.resize(*limit);
    return {};
  }
  if (context.resolver == nullptr) {
    const OrderByItem& item = order_by[0];
    const bool descending = item.descending;
    const bool nulls_first = effective_nulls_first(item);
    if (auto column = plain_sort_column(order_by, columns); column && all_rows_reach(rows, *column)) {
      // A small top-k reads each row about once anyway: copying the column
      // first would only add a pass.
      const bool small_top_k = limit && *limit <= rows.size() / kHeapRatio;
      if (auto ints = small_top_k ? std::nullopt : integer_column(rows, *column)) {
        auto cmp = [&ints, descending, nulls_first](std::size_t a, std::size_t b) {
          return ints->compare(a, b, descending, nulls_first);
        };
        return order_rows_by(rows, cmp, limit, cancel);
      }
      const std::span<const Row> view(rows);
      auto cmp = [&, col = *column](std::size_t a, std::size_t b) {
        return cmp_single_sort_key(view, a, b, col, descending, nulls_first);
      };
      return order_rows_by(rows, cmp, limit, cancel);
    }
    if (auto collated = collated_sort_column(order_by, columns);
        collated && all_rows_reach(rows, collated->first)) {
      const std::vector<PreparedSortKey> prepared =
          ORV_TRY(collated_sort_keys(rows, collated->first, collated->second, cancel));
      const std::span<const Row> view(rows);
      auto cmp = [&, col = collated->first](std::size_t a, std::size_t b) {
        return cmp_sort_keys(view, prepared, a, b, col, descending, nulls_first);
      };
      return order_rows_by(rows, cmp, limit, cancel);
    }
  }
  const SortKeys keys = ORV_TRY(compute_sort_keys(rows, order_by, columns, context));
  const KeyCollations collations = order_by_collations(order_by, columns);
  return order_by_key_vectors(rows, keys, order_by, collations, limit, cancel);
}

}  // namespace

Result<void, SqlError> apply_row_permutation(std::vector<Row>& rows,
                                             std::span<const std::size_t> permutation,
                                             std::size_t k, const CancelFlag* cancel) {
  if (k > permutation.size()) unreachable("row permutation shorter than its prefix");
  std::vector<Row> out;
  out.reserve(k);
  for (std::size_t i = 0; i < k; ++i) {
    if (poll_due(i) && is_cancelled(cancel)) {
      for (std::size_t j = 0; j < out.size(); ++j) rows[permutation[j]] = std::move(out[j]);
      return std::unexpected(cancelled_error());
    }
    const std::size_t from = permutation[i];
    if (from >= rows.size()) unreachable("row permutation index out of bounds");
    out.push_back(std::move(rows[from]));
  }
  if (is_cancelled(cancel)) {
    for (std::size_t j = 0; j < out.size(); ++j) rows[permutation[j]] = std::move(out[j]);
    return std::unexpected(cancelled_error());
  }
  rows = std::move(out);
  return {};
}

Result<void, SqlError> sort_rows(std::vector<Row>& rows, std::span<const OrderByItem> order_by,
                                 const ColumnMap& columns, std::optional<std::size_t> limit,
                                 const SelectContext& context) {
  return order_rows(rows, order_by, columns, limit, context);
}

Result<void, SqlError> select_top_k_rows(std::vector<Row>& rows, const SortKeys& keys,
                                         std::span<const OrderByItem> order_by,
                                         const KeyCollations& collations,
                                         std::optional<std::size_t> limit,
                                         const CancelFlag* cancel) {
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  if (limit && *limit == 0) {
    rows.clear();
    return {};
  }
  return order_by_key_vectors(rows, keys, order_by, collations, limit, cancel);
}

Result<void, SqlError> select_top_rows(std::vector<Row>& rows, std::span<const OrderByItem> order_by,
                                       std::span<const TableColumn> output_columns,
                                       const SelectContext& context) {
  for (const OrderByItem& item : order_by) {
    if (item.output_ordinal && *item.output_ordinal >= output_columns.size()) {
      return std::unexpected(order_by_position_error(*item.output_ordinal));
    }
  }
  if (rows.empty()) return {};
  const ColumnMap columns(output_columns);
  SelectContext plain = context;
  plain.resolver = nullptr;  // a materialised result has no subquery slots
  return order_rows(rows, order_by, columns, std::nullopt, plain);
}

}  // namespace orvanta::sql::select
