// Memory::region and Memory::regions: the identities of stored regions, with
// an encrypted region reported only while its key is live, and the largest
// atom id per region that attaching a region starts from.
#include <algorithm>

#include "core/database_core.h"
#include "core/key_slot_format.h"
#include "mem/atoms/stored_columns.h"
#include "mem/engine.h"
#include "mem/lifecycle/inventory.h"
#include "mem/lifecycle_guard.h"
#include "mem/regions/region_keys.h"
#include "mem/regions/region_rows.h"
#include "mem/regions/regions.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"
#include "txn/txn_manager.h"

namespace orvanta::mem {

using sql::session::Connection;

namespace {

RegionIdentity identity_of(std::string name, const RegionRow& row) {
  return RegionIdentity{std::move(name), row.embedding_dim, row.embedding_metric, row.encrypted,
                        row.model_id};
}

}  // namespace

// The lifecycle lock covers both the row read and the key check, so the two describe the same
// state of the region. A missing row gives an empty optional, while an encrypted region whose key
// is erased gives the RegionForgotten error; list_region_identities leaves such a region out
// instead.
Result<std::optional<RegionIdentity>, MemoryError> Memory::region(std::string_view name) {
  const CancelTokenRef cancel = core_->current_cancel_token();
  ORV_CHECK(check_cancel(cancel));
  std::string folded = fold_region_name(name);
  std::optional<RegionIdentity> identity;
  {
    LifecycleGuard guard(core_);
    Connection connection = ORV_TRY(open_connection(core_));
    std::optional<RegionRow> row = ORV_TRY(load_region_row_by_name(connection, folded));
    if (!row) {
      // Checked before reporting absence, so a cancelled call returns the cancellation and not an
      // empty result.
      ORV_CHECK(check_cancel(cancel));
      return std::nullopt;
    }
    if (row->encrypted) ORV_TRY(check_region_key_live(*core_, folded, *row));
    ORV_CHECK(check_cancel(cancel));
    identity = identity_of(std::move(folded), *row);
  }
  // Runs after the block has given back the connection and the lock. The paths that leave identity
  // empty have returned by now, so the dereference holds.
  ORV_CHECK(charge_region_rows({&*identity, 1}));
  return identity;
}

// With a null key_check, encrypted regions are listed without a look at their keys. With a core,
// the caller must hold the lifecycle lock, and a key check that fails for another reason than
// RegionForgotten, such as a missing key store file, fails the whole listing rather than
// shortening it.
Result<std::vector<RegionIdentity>, MemoryError> list_region_identities(
    Connection& connection, DatabaseCore* key_check, const CancelTokenRef& cancel) {
  sql::session::QueryResult rows = ORV_TRY(query_rows(
      connection,
      "SELECT name, id, embedding_dim, embedding_metric, model_id, encrypted, rsk_slot, "
      "rsk_gen FROM memory_regions"));
  std::vector<RegionIdentity> identities;
  identities.reserve(rows.rows.size());
  for (const sql::Row& stored : rows.rows) {
    ORV_CHECK(check_cancel(cancel));
    if (stored.empty()) return std::unexpected(invalid("unexpected fetched row shape"));
    const std::string_view name = ORV_TRY(expect_text(stored.front()));
    // The name is column 0 here; dropping it leaves the seven columns from id to rsk_gen in the
    // order decode_region_row reads them.
    const RegionRow row =
        ORV_TRY(decode_region_row(std::span<const sql::Value>(stored).subspan(1)));
    const std::string copied(name);
    if (key_check != nullptr && row.encrypted) {
      Result<KeySlotRecord, MemoryError> live = check_region_key_live(*key_check, copied, row);
      // A region whose key was erased is gone, whatever rows a drop cut
      // short left of it (the next open's repairs finish the drop).
      if (!live && live.error().get_if<MemoryError::RegionForgotten>() != nullptr) continue;
      if (!live) return std::unexpected(std::move(live).error());
    }
    identities.push_back(identity_of(copied, row));
  }
  // std::string compares bytes as unsigned char: byte order, a prefix first.
  std::stable_sort(
      identities.begin(), identities.end(),
      [](const RegionIdentity& a, const RegionIdentity& b) { return a.name < b.name; });
  return identities;
}

Result<std::vector<RegionIdentity>, MemoryError> Memory::regions() {
  const CancelTokenRef cancel = core_->current_cancel_token();
  ORV_CHECK(check_cancel(cancel));
  std::vector<RegionIdentity> identities;
  {
    // Held over the whole listing, so key states stay fixed from one region's check to the next.
    LifecycleGuard guard(core_);
    Connection connection = ORV_TRY(open_connection(core_));
    identities = ORV_TRY(list_region_identities(connection, core_.get(), cancel));
    ORV_CHECK(check_cancel(cancel));
  }
  ORV_CHECK(charge_region_rows(identities));
  return identities;
}

// Gives 0 when the region has no atoms or the table doesn't exist. A cache miss reads the maxima
// of all regions in the table and stores them together: from groups (3, 40) and (7, 12), region 7
// gets 12 and region 9 gets 0.
Result<std::int64_t, MemoryError> Memory::max_atom_ids_by_region(Connection& connection,
                                                                 const std::string& atom_table,
                                                                 std::int64_t region_id,
                                                                 const CancelTokenRef& cancel) {
  // Must be read before the query: if the generation moves while the scan runs, the entry is
  // stored under the older number and the next call scans again.
  const std::uint64_t generation = core_->txn_manager().generation();
  {
    std::lock_guard<std::mutex> hold(max_id_cache_.mutex);
    auto it = max_id_cache_.tables.find(atom_table);
    if (it != max_id_cache_.tables.end() && it->second.generation == generation) {
      auto found = it->second.max_ids.find(region_id);
      // A matching entry covers the entire table, so a region absent from it had no atoms and
      // needs no query.
      return found == it->second.max_ids.end() ? 0 : found->second;
    }
  }
  std::unordered_map<std::int64_t, std::int64_t> max_ids;
  if (connection.table_schema(atom_table)) {
    sql::session::QueryResult rows = ORV_TRY(query_rows(
        connection, "SELECT region_id, MAX(id) FROM " + atom_table + " GROUP BY region_id"));
    for (const sql::Row& row : rows.rows) {
      ORV_CHECK(check_cancel(cancel));
      if (row.size() < 2) return std::unexpected(invalid("unexpected fetched row shape"));
      const std::int64_t region = ORV_TRY(expect_integer(row[0]));
      max_ids[region] = ORV_TRY(expect_integer(row[1]));
    }
  }
  ORV_CHECK(check_cancel(cancel));
  auto found = max_ids.find(region_id);
  const std::int64_t largest = found == max_ids.end() ? 0 : found->second;
  std::lock_guard<std::mutex> hold(max_id_cache_.mutex);
  max_id_cache_.tables[atom_table] = MaxIdCache::Table{generation, std::move(max_ids)};
  return largest;
}

}  // namespace orvanta::mem
