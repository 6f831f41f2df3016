#include "sql/select/join/keyed_fetch.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

#include "sql/plan/access_path.h"
#include "sql/plan/entry_source.h"
#include "sql/plan/row_filter.h"
#include "sql/rows/table_schema.h"
#include "sql/select/join/join_key_table.h"
#include "sql/select/join/join_select.h"
#include "sql/value/step_poll.h"

namespace orvanta::sql::select {

namespace {

std::atomic<bool> g_enabled{true};
std::atomic<std::size_t> g_fetches{0};

// A lookup descends the tree and decodes one row; a walk decodes every row.
// Lookups win while the keys are at most this fraction of the table.
constexpr std::uint64_t kLookupCost = 8;

// Below this many entries a walk is as cheap as any lookups.
constexpr std::uint64_t kSmallTable = 64;

// Doubles below this magnitude hold every integer exactly, so `=` between
// such a REAL and an INTEGER (compared as doubles) is equality of values.
constexpr double kExactDoubleLimit = 9007199254740992.0;  // 2^53

// The build column of the pair on the table's INTEGER primary key, if any.
std::optional<std::size_t> primary_key_pair(const TableSchema& table, const JoinKeySpec& keys) {
  if (table.primary_key_positions().size() != 1) return std::nullopt;
  const std::size_t pk = table.primary_key_positions().front();
  if (table.columns[pk].data_type.tag() != TypeTag::Integer) return std::nullopt;
  for (std::size_t i = 0; i < keys.pairs.size(); ++i) {
    if (keys.pairs[i].build_column == pk) return i;
  }
  return std::nullopt;
}

// Adds the INTEGER key `=` can equal `v` to `out`; false when `v` is of a
// type whose matches this road does not work out.
bool add_key_of(const Value& v, std::vector<std::int64_t>& out) {
  if (v.is_null()) return true;
  if (v.is(TypeTag::Integer)) {
    out.push_back(v.as_integer());
    return true;
  }
  if (v.is(TypeTag::Real)) {
    const double r = v.as_real();
    if (!std::isfinite(r) || std::fabs(r) >= kExactDoubleLimit) return false;
    if (std::trunc(r) == r) out.push_back(static_cast<std::int64_t>(r));
    return true;
  }
  return false;
}

}  // namespace

void set_keyed_join_fetch_enabled(bool on) noexcept { g_enabled.store(on, std::memory_order_relaxed); }

std::size_t keyed_join_fetch_count() noexcept { return g_fetches.load(std::memory_order_relaxed); }

bool keyed_fetch_pair(const TableSchema& table, const JoinKeySpec& keys) {
  return primary_key_pair(table, keys).has_value();
}

bool keyed_fetch_applies(plan::EntrySource& source, const TableSchema& table,
                         frontend::JoinType kind, const JoinKeySpec& keys,
                         std::uint64_t left_rows) {
  using frontend::JoinType;
  if (!g_enabled.load(std::memory_order_relaxed)) return false;
  if (kind != JoinType::Inner && kind != JoinType::Cross && kind != JoinType::Left) return false;
  if (!primary_key_pair(table, keys)) return false;
  // A count that cannot be read leaves the table to the walk, which reports
  // what it meets.
  const auto entries = source.entry_count(table.name);
  return entries && *entries >= kSmallTable && left_rows <= *entries / kLookupCost;
}

Result<std::optional<std::vector<Row>>, SqlError> fetch_join_rows_by_key(const KeyedFetchInput& in) {
  if (!keyed_fetch_applies(*in.source, *in.table, in.kind, *in.keys, in.left.size())) return std::nullopt;
  const std::optional<std::size_t> pair = primary_key_pair(*in.table, *in.keys);

  const std::size_t probe_column = in.keys->pairs[*pair].probe_column;
  std::vector<std::int64_t> keys;
  keys.reserve(in.left.size());
  StepPoll poll(in.cancel);
  for (const Row& row : in.left) {
    ORV_CHECK(poll.step());
    if (!add_key_of(row[probe_column], keys)) return std::nullopt;
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  std::vector<Row> rows;
  rows.reserve(keys.size());
  plan::PkLookup lookup;
  lookup.values.resize(1);
  lookup.exact = true;
  // One decoder for every lookup: preparing it costs more than a lookup.
  const plan::RowFilter decoder = ORV_TRY(table_row_decoder(*in.table, in.needed, in.cancel));
  std::size_t earlier_key = 0;
  std::size_t earlier_row = 0;
  for (std::int64_t key : keys) {
    ORV_CHECK(poll.step());
    if (in.earlier != nullptr) {
      const KeyedLookups& seen = *in.earlier;
      while (earlier_key < seen.keys.size() && seen.keys[earlier_key] < key) ++earlier_key;
      if (earlier_key < seen.keys.size() && seen.keys[earlier_key] == key) {
        while (earlier_row < seen.row_keys.size() && seen.row_keys[earlier_row] < key) ++earlier_row;
        for (; earlier_row < seen.row_keys.size() && seen.row_keys[earlier_row] == key; ++earlier_row) {
          rows.push_back(seen.rows[earlier_row]);
          if (in.made != nullptr) in.made->row_keys.push_back(key);
        }
        continue;
      }
    }
    lookup.values[0] = Value::integer(key);
    std::vector<Row> found = ORV_TRY(
        collect_table_rows_along(*in.source, *in.table, lookup, in.needed, in.cancel, in.row_capacity, &decoder));
    for (Row& row : found) {
      rows.push_back(std::move(row));
      if (in.made != nullptr) in.made->row_keys.push_back(key);
    }
  }
  ORV_CHECK(poll.check());
  if (in.made != nullptr) in.made->keys = std::move(keys);
  g_fetches.fetch_add(1, std::memory_order_relaxed);
  return std::optional<std::vector<Row>>(std::move(rows));
}

}  // namespace orvanta::sql::select
