#include "mem/atoms/live_atoms.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string>

#include "mem/atoms/atom_keys.h"
#include "mem/atoms/stored_columns.h"
#include "mem/clock.h"
#include "mem/engine.h"
#include "mem/regions/attachment_registry.h"
#include "sql/eval/operators.h"
#include "sql/session/connection.h"

namespace orvanta::mem {

AtomTableRef atom_table_of(const RegionAttachment& attachment) noexcept {
  return AtomTableRef{attachment.atom_table, attachment.region_id, attachment.encrypted()};
}

namespace {

// Ids listed per statement.
constexpr std::size_t kIdsPerStatement = 1024;
// Fewer ids than this go in one statement listing them alone, the region
// and expiry tested on the rows here: the SQL layer fetches a short list's
// keys straight from its parameters, while a list with a filter pays for
// planning its keys and preparing the filter on every run.
constexpr std::size_t kFewestListedIds = 16;

// The number of ids a statement lists for `count` ids: the next power of two
// from `fewest`, at most kIdsPerStatement.
std::size_t listed_ids_for(std::size_t count, std::size_t fewest = kFewestListedIds) {
  std::size_t listed = fewest;
  while (listed < count) listed *= 2;
  return std::min(listed, kIdsPerStatement);
}
// "$first, $first+1, ..." for `count` parameters.
std::string parameter_list(std::size_t first, std::size_t count) {
  std::string out;
  out.reserve(count * 7);
  char digits[24];
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += '$';
    const auto written = std::to_chars(digits, digits + sizeof digits, first + i);
    out.append(digits, written.ptr);
  }
  return out;
}

// Whether a row's region and expiry (its last two columns) keep it: the
// region is the table's, and expires_at is NULL or later than `now` as SQL
// compares them.
Result<bool, MemoryError> unexpired_in_region(const sql::Row& row, const AtomTableRef& table,
                                              const sql::Value& now) {
  if (row.size() < 3) return std::unexpected(invalid("unexpected fetched row shape"));
  const sql::Value& region = row[row.size() - 2];
  if (!region.is(sql::TypeTag::Integer) || region.as_integer() != table.region_id) return false;
  const sql::Value& expires_at = row.back();
  if (expires_at.is_null()) return true;
  auto later = sql::eval::eval_binary_op(expires_at, sql::frontend::BinaryOperator::Gt, now, nullptr);
  if (!later) return std::unexpected(MemoryError(std::move(later).error()));
  return later->is(sql::TypeTag::Boolean) && later->as_boolean();
}

// The ids (fewer than kFewestListedIds) in one statement, padded to a power
// of two by repeating the last id: a handful of statement texts, each parsed
// once and then found in the statement cache.
Result<void, MemoryError> select_short_list(sql::session::Connection& connection,
                                            std::string_view columns, const AtomTableRef& table,
                                            std::int64_t now, std::span<const std::int64_t> ids,
                                            std::vector<sql::Row>& rows) {
  if (ids.empty()) return {};
  const std::size_t listed = listed_ids_for(ids.size(), 1);
  // The text of the last list this thread asked for, kept with what it was
  // made of: the same checks repeat it run after run.
  thread_local struct {
    std::string columns, table;
    std::size_t listed = 0;
    std::string sql;
  } last;
  if (last.listed != listed || last.columns != columns || last.table != table.name) {
    last.sql = fmt::format("SELECT {}, region_id, expires_at FROM {} WHERE id IN ({})", columns, table.name,
                           parameter_list(1, listed));
    last.columns = columns;
    last.table = table.name;
    last.listed = listed;
  }
  const std::string& sql = last.sql;
  std::vector<sql::Value> params;
  params.reserve(listed);
  for (std::int64_t id : ids) params.push_back(sql::Value::integer(id));
  params.resize(listed, params.back());
  auto found = connection.query(sql, params);
  if (!found) return std::unexpected(MemoryError(std::move(found).error()));
  const sql::Value at = sql::Value::timestamp(now);
  for (sql::Row& row : found->rows) {
    if (!ORV_TRY(unexpired_in_region(row, table, at))) continue;
    row.resize(row.size() - 2);
    rows.push_back(std::move(row));
  }
  return {};
}

}  // namespace

Result<void, MemoryError> select_unexpired_rows(sql::session::Connection& connection,
                                                std::string_view columns,
                                                const AtomTableRef& table, std::int64_t now,
                                                std::span<const std::int64_t> ids,
                                                std::vector<sql::Row>& rows) {
  // The region is tested on the rows, not in the WHERE clause: given a
  // region_id term the planner walks the (region_id, kind) index, whose
  // order the lookups would have to restore; without it they go in key
  // order. The region_id column comes last and is dropped.
  const std::vector<std::int64_t> sorted = sorted_unique_ids(ids);
  if (sorted.size() < kFewestListedIds)
    return select_short_list(connection, columns, table, now, sorted, rows);
  std::vector<sql::Value> params;
  for (std::size_t at = 0; at < sorted.size(); at += kIdsPerStatement) {
    const std::span<const std::int64_t> chunk =
        std::span(sorted).subspan(at, std::min(kIdsPerStatement, sorted.size() - at));
    // The ids go as parameters, the list padded to a power of two by
    // repeating the last id (a repeated item matches nothing more): a handful
    // of statement texts, each parsed once and then found in the statement
    // cache. The SQL layer fetches the listed keys and tests only the
    // expiry on the rows it finds.
    const std::size_t listed = listed_ids_for(chunk.size());
    params.clear();
    params.reserve(listed + 1);
    params.push_back(sql::Value::timestamp(now));
    for (std::int64_t id : chunk) params.push_back(sql::Value::integer(id));
    const sql::Value last = params.back();
    params.resize(listed + 1, last);
    const std::string sql = fmt::format(
        "SELECT {}, region_id FROM {} WHERE id IN ({}) AND (expires_at IS NULL OR expires_at > "
        "$1)",
        columns, table.name, parameter_list(2, listed));
    auto found = connection.query(sql, params);
    if (!found) return std::unexpected(MemoryError(std::move(found).error()));
    for (sql::Row& row : found->rows) {
      if (row.size() < 2) return std::unexpected(invalid("unexpected fetched row shape"));
      const sql::Value& region = row.back();
      if (!region.is(sql::TypeTag::Integer) || region.as_integer() != table.region_id) continue;
      row.pop_back();
      rows.push_back(std::move(row));
    }
  }
  return {};
}

Result<std::vector<std::int64_t>, MemoryError> live_ids_among_rows(
    DatabaseCore* key_store, std::span<const sql::Row> rows, const CancelTokenRef& cancel,
    std::size_t key_slot) {
  std::vector<std::uint8_t> flags;
  if (key_store != nullptr) {
    flags = ORV_TRY(load_atom_keys_for_rows(*key_store, rows, key_slot, key_slot + 1));
  } else {
    flags.assign(rows.size(), 1);
  }
  ORV_CHECK(check_cancel(cancel));
  std::vector<std::int64_t> ids;
  const std::size_t n = std::min(rows.size(), flags.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (flags[i] != 1) continue;
    ORV_CHECK(check_cancel(cancel));
    if (rows[i].empty()) return std::unexpected(invalid("unexpected fetched row shape"));
    ids.push_back(ORV_TRY(expect_integer(rows[i][0])));
  }
  return ids;
}

Result<void, MemoryError> live_atoms_among(Memory& memory, sql::session::Connection& connection,
                                           const AtomTableRef& table, std::string_view region,
                                           std::span<const std::int64_t> ids) {
  if (ids.empty()) return {};
  std::vector<sql::Row> rows;
  ORV_CHECK(select_unexpired_rows(connection, table.encrypted ? "id, key_slot, key_gen" : "id",
                                  table, now_micros(), ids, rows));
  std::vector<std::int64_t> live =
      ORV_TRY(live_ids_among_rows(table.encrypted ? &memory.core() : nullptr, rows, {}));
  // The rows come in key order; sorted again all the same, as it costs
  // nothing then.
  std::sort(live.begin(), live.end());
  for (std::int64_t id : ids) {
    if (!std::binary_search(live.begin(), live.end(), id))
      return std::unexpected(MemoryError::AtomNotLive{id, std::string(region)});
  }
  return {};
}

std::vector<std::int64_t> sorted_unique_ids(std::span<const std::int64_t> ids) {
  std::vector<std::int64_t> out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace orvanta::mem
