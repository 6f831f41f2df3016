// ROW_NUMBER, RANK, DENSE_RANK, NTILE, LAG, LEAD, FIRST_VALUE and LAST_VALUE
// over one partition.
#include "common/internal_error.h"
#include "sql/select/row_set_cancel.h"
#include "sql/select/window/window_computation.h"

namespace orvanta::sql::select {

namespace {

// The loop index is the position in window order, while `out` is addressed by input row index, so
// each number lands in its own row though rows never move.
Result<void, SqlError> row_number(const PartitionView& v, const WindowResults& out) {
  for (std::size_t i = 0; i < v.rows.size(); ++i) {
    ORV_CHECK(poll_cancel(v.cancel, i));
    out.at(v.rows[i]) = Value::integer(static_cast<std::int64_t>(i + 1));
  }
  return {};
}

// RANK (dense = false) and DENSE_RANK.
Result<void, SqlError> rank(const PartitionView& v, const WindowResults& out, bool dense) {
  if (!v.has_order_by) {
    return std::unexpected(SqlError(SqlError::WindowFunctionRequiresOrderBy{dense ? "DENSE_RANK" : "RANK"}));
  }
  std::size_t current = 1;
  for (std::size_t i = 0; i < v.rows.size(); ++i) {
    ORV_CHECK(poll_cancel(v.cancel, i));
    // Rows are sorted, so peers are adjacent and comparing with the previous row is enough. Keys
    // 10, 10, 20 give RANK 1, 1, 3 and DENSE_RANK 1, 1, 2.
    if (i > 0 && !order_keys_equal(v.group, v.rows[i - 1], v.rows[i])) {
      current = dense ? current + 1 : i + 1;
    }
    out.at(v.rows[i]) = Value::integer(static_cast<std::int64_t>(current));
  }
  return {};
}

// The first non-NULL argument in window order fixes the bucket count for the whole partition;
// later arguments are not read. Rows before it keep the NULL their column was widened with.
Result<void, SqlError> ntile(const PartitionView& v, const WindowResults& out) {
  const std::size_t m = v.rows.size();
  std::size_t first = 0;
  while (first < m && v.arg(first).is_null()) {
    ORV_CHECK(poll_cancel(v.cancel, first));
    ++first;
  }
  if (first == m) return {};
  const Value& k = v.arg(first);
  if (!k.is(TypeTag::Integer) || k.as_integer() < 1) {
    return std::unexpected(invalid_value("NTILE argument must be a positive integer"));
  }
  // Capping at m (at least 1 here) keeps q at 1 or more, so no bucket is empty when k exceeds the
  // row count.
  const std::size_t buckets = std::min(static_cast<std::uint64_t>(k.as_integer()), static_cast<std::uint64_t>(m));
  const std::size_t q = m / buckets;
  const std::size_t r = m % buckets;
  std::size_t bucket = 1;
  // The first r buckets take one extra row: m = 7, k = 3 gives q = 2, r = 1 and sizes 3, 2, 2.
  // Skipped leading NULL rows still count in m.
  std::size_t left = q + (r > 0 ? 1 : 0);  // rows still to place in `bucket`
  for (std::size_t i = first; i < m; ++i) {
    ORV_CHECK(poll_cancel(v.cancel, i));
    if (left == 0 && bucket < buckets) {
      ++bucket;
      left = q + (bucket <= r ? 1 : 0);
    }
    out.at(v.rows[i]) = Value::integer(static_cast<std::int64_t>(bucket));
    if (left > 0) --left;
  }
  return {};
}

// LAG (sign -1) and LEAD (sign +1).
Result<void, SqlError> lag_lead(const PartitionView& v, const WindowResults& out, int sign) {
  // 128 bits hold i + sign * offset for every 64-bit offset, including the negation of the
  // smallest one.
  const __int128 m = static_cast<__int128>(v.rows.size());
  for (std::size_t i = 0; i < v.rows.size(); ++i) {
    ORV_CHECK(poll_cancel(v.cancel, i));
    const std::size_t row = v.rows[i];
    __int128 offset = 1;
    if (v.args.width() > 1) {
      const Value& given = v.args.at(row, 1);
      // A NULL offset leaves the result NULL; the default argument is not used.
      if (given.is_null()) continue;
      if (!given.is(TypeTag::Integer)) {
        return std::unexpected(SqlError(SqlError::TypeMismatch{"INTEGER", given.data_type().to_string()}));
      }
      offset = given.as_integer();
    }
    // Offset and default come from the current row, the value from the target row. LAG at i = 5
    // with offset 2 reads position 3; with offset -2 it reads position 7.
    const __int128 t = static_cast<__int128>(i) + sign * offset;
    if (t >= 0 && t < m) {
      out.at(row) = v.arg(static_cast<std::size_t>(t));
    } else if (v.args.width() > 2) {
      out.at(row) = v.args.at(row, 2);
    }
  }
  return {};
}

// FIRST_VALUE (last = false) and LAST_VALUE.
Result<void, SqlError> frame_value(const PartitionView& v, const WindowResults& out, bool last) {
  const std::size_t m = v.rows.size();
  for (std::size_t i = 0; i < m; ++i) {
    ORV_CHECK(poll_cancel(v.cancel, i));
    const auto [start, end] = frame_bounds(v.plan, i, m, v.peers);
    // An empty frame leaves the result NULL.
    if (start == end) continue;
    if (end > m) unreachable("window row index out of bounds");
    out.at(v.rows[i]) = v.arg(last ? end - 1 : start);
  }
  return {};
}

}  // namespace

// Argument counts and names were checked when the calls were lifted, and aggregates are dispatched
// elsewhere, so no other name arrives here.
Result<void, SqlError> compute_ranking_or_value(std::string_view name, const PartitionView& v,
                                                const WindowResults& out) {
  if (name == "ROW_NUMBER") return row_number(v, out);
  if (name == "RANK") return rank(v, out, false);
  if (name == "DENSE_RANK") return rank(v, out, true);
  if (name == "NTILE") return ntile(v, out);
  if (name == "LAG") return lag_lead(v, out, -1);
  if (name == "LEAD") return lag_lead(v, out, 1);
  if (name == "FIRST_VALUE") return frame_value(v, out, false);
  if (name == "LAST_VALUE") return frame_value(v, out, true);
  unreachable("window function without a computation");
}

}  // namespace orvanta::sql::select
