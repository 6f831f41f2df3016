// MemoryMaintenance's region-level reads: the listing of every region row,
// the inventory pass that counts each region's live atoms under one hold of
// the key-lifecycle lock, and the count of one region. Both counts answer
// from the region's remembered count while it holds (live_count_memo.h),
// else from the tallies kept of the table's subtrees (region_tree_tally.h),
// else by the statements.
#include <fmt/core.h>

#include <algorithm>
#include <limits>

#include "core/atom_store_access.h"
#include "core/database_core.h"
#include "mem/atoms/atom_keys.h"
#include "mem/atoms/atom_table_state.h"
#include "mem/atoms/stored_columns.h"
#include "mem/clock.h"
#include "mem/lifecycle/inventory.h"
#include "mem/lifecycle/live_count_memo.h"
#include "mem/lifecycle/maintenance_fetch.h"
#include "mem/lifecycle/region_tree_tally.h"
#include "mem/lifecycle_guard.h"
#include "mem/regions/reembed_mark.h"
#include "mem/regions/regions.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"
#include "sql/value/value_debug.h"

namespace orvanta::mem {

using sql::Value;
using sql::session::Connection;

namespace {

// Rows of one encrypted count page, written into its statement.
constexpr std::uint64_t kCountPageRows = 4096;

// One memory_regions row of the inventory pass.
struct InventoryRow {
  // These are the fields the key lookup and the binding check work on. They are copied out into a
  // list of their own, while identity goes into the returned entry.
  InventoryRegionRow keys;
  RegionIdentity identity;
  // None when the column is NULL. It is read only for the re-embed mark.
  std::optional<std::string> metadata;
};

// Columns 0..8 of the inventory query; a bad rsk_slot or rsk_gen of an
// encrypted row is kept as the row's reason not to count it.
Result<InventoryRow, MemoryError> decode_inventory_row(const sql::Row& stored) {
  // The fixed indexes below, up to 8, rely on this check.
  if (stored.size() < 9) return std::unexpected(invalid("unexpected fetched row shape"));
  InventoryRow row;
  if (stored[8].is(sql::TypeTag::Text)) {
    row.metadata = std::string(stored[8].as_text());
  } else if (!stored[8].is_null()) {
    return std::unexpected(invalid(
        fmt::format("expected region metadata text, got {}", sql::value_debug_string(stored[8]))));
  }
  // Columns 1 to 5 are id, embedding_dim, embedding_metric, model_id and encrypted, in the order
  // the SELECT of inventory_pass lists them. Changing that list means changing these offsets too.
  const RegionInfo info = ORV_TRY(decode_region_info(std::span<const Value>(stored).subspan(1, 5)));
  row.keys.region_id = info.id;
  row.keys.encrypted = info.encrypted;
  row.keys.model_id = info.model_id;
  // The key columns of a plaintext row are not looked at. For an encrypted row the two results are
  // tested by hand instead of with ORV_TRY, because returning here would end the inventory for
  // every region, not just this one.
  if (info.encrypted) {
    Result<std::optional<std::uint32_t>, MemoryError> slot = decode_rsk_slot(stored[6]);
    Result<std::optional<std::uint64_t>, MemoryError> generation = decode_rsk_gen(stored[7]);
    if (!slot)
      row.keys.unreadable = slot.error().message();
    else if (!generation)
      row.keys.unreadable = generation.error().message();
    else {
      // Either value may still be none after a good decode; that case is left to
      // inventory_region_entry.
      row.keys.rsk_slot = *slot;
      row.keys.rsk_gen = *generation;
    }
  }
  row.keys.name = std::string(ORV_TRY(expect_text(stored[0])));
  row.identity = RegionIdentity{row.keys.name, info.embedding_dim, info.embedding_metric,
                                info.encrypted, info.model_id};
  return row;
}

// The integer of a one-row aggregate, checked not negative.
Result<std::uint64_t, MemoryError> counted_integer(const sql::session::QueryResult& rows) {
  // A null pointer stands for both a result without rows and a row without columns, so one test
  // covers them together with a wrong type or a negative number.
  const Value* first = rows.rows.empty() || rows.rows[0].empty() ? nullptr : &rows.rows[0][0];
  if (first == nullptr || !first->is(sql::TypeTag::Integer) || first->as_integer() < 0)
    return std::unexpected(invalid(fmt::format(
        "COUNT returned no non-negative integer: {}",
        first == nullptr ? std::string("None")
                         : fmt::format("Some({})", sql::value_debug_string(*first)))));
  return static_cast<std::uint64_t>(first->as_integer());
}

// The expiry times (µs) of the region's rows that have one. Most regions
// have none, which a COUNT(*) (read in parallel over a large region) tells
// without building a row.
Result<std::vector<std::int64_t>, MemoryError> region_expiries(Connection& connection,
                                                               std::string_view atom_table,
                                                               std::int64_t region_id) {
  const Value params[] = {Value::integer(region_id)};
  // Both statements are built on this one condition, so the COUNT decides about exactly the rows
  // the second statement would read.
  const std::string where =
      fmt::format("FROM {} WHERE region_id = $1 AND expires_at IS NOT NULL", atom_table);
  std::vector<std::int64_t> expiries;
  const std::uint64_t expiring = ORV_TRY(counted_integer(
      ORV_TRY(query_rows(connection, fmt::format("SELECT COUNT(*) {}", where), params))));
  if (expiring == 0) return expiries;
  // This is a second statement, so a commit can fall between it and the COUNT unless the caller
  // has opened a transaction, as count_plain does.
  const sql::session::QueryResult rows =
      ORV_TRY(query_rows(connection, fmt::format("SELECT expires_at {}", where), params));
  expiries.reserve(rows.rows.size());
  for (const sql::Row& row : rows.rows) {
    if (row.empty()) return std::unexpected(invalid("unexpected fetched row shape"));
    expiries.push_back(ORV_TRY(decode_stored_timestamp(row[0])));
  }
  return expiries;
}

// Of `rows` whose expiry times (not NULL) are `expiries`, those not expired
// at `now`.
Result<std::uint64_t, MemoryError> unexpired_rows(std::uint64_t rows,
                                                  std::span<const std::int64_t> expiries,
                                                  std::int64_t now) {
  // An atom expires at the very microsecond of its expiry time, which agrees with the "expires_at
  // > $2" test of count_live_key_slots. With 10 rows, expiries 50, 100 and 200 and now at 100, two
  // have expired and 8 are left.
  const auto expired = static_cast<std::uint64_t>(std::count_if(
      expiries.begin(), expiries.end(), [&](std::int64_t expiry) { return expiry <= now; }));
  // The subtraction is unsigned and would wrap to a huge count if the expiry times did not belong
  // to the rows counted.
  if (expired > rows) return std::unexpected(invalid("live atom count below zero"));
  return rows - expired;
}

// The plaintext count at `now` and the expiry times it was decided by: the
// region's rows counted on its (region_id, kind) index, less those expired.
struct PlainCount {
  std::uint64_t count = 0;
  // Holds the times already past as well as those to come, since count_live hands the whole list
  // to the memo.
  std::vector<std::int64_t> expiries;
};
Result<PlainCount, MemoryError> count_plain(DatabaseCore& core, Connection& connection,
                                            std::string_view atom_table, std::int64_t region_id,
                                            std::int64_t now) {
  PlainCount out;
  std::uint64_t rows = 0;
  // The tally declines, for example, when a row or result budget is active or the connection is
  // inside a transaction. Its row number still includes expired rows, as the COUNT(*) below does,
  // so both branches share the subtraction at the end.
  if (std::optional<RegionRowTally> tally =
          tally_region_rows(core, connection, atom_table, region_id)) {
    rows = tally->rows;
    out.expiries = std::move(tally->expiries);
  } else {
    // One read-only transaction spans the row count and the expiry times, so that no commit
    // between them can leave more expired rows than rows.
    ORV_CHECK(run_transaction(
      connection,
      [&]() -> Result<void, MemoryError> {
        const Value params[] = {Value::integer(region_id)};
        rows = ORV_TRY(counted_integer(ORV_TRY(query_rows(
            connection, fmt::format("SELECT COUNT(*) FROM {} WHERE region_id = $1", atom_table),
            params))));
        out.expiries = ORV_TRY(region_expiries(connection, atom_table, region_id));
        return {};
      },
      "BEGIN READ ONLY"));
  }
  out.count = ORV_TRY(unexpired_rows(rows, out.expiries, now));
  return out;
}

// The state a count of `atom_table` is taken in.
Result<LiveCountState, MemoryError> live_count_state(DatabaseCore& core,
                                                     std::string_view atom_table, bool encrypted) {
  // For a plaintext table the two key fields keep their defaults, so erasing atom keys does not
  // make a plaintext count look outdated.
  LiveCountState state;
  if (encrypted) {
    state.key_lifecycle = core.key_lifecycle();
    state.key_store = file_identity(core.atom_store().path());
  }
  state.table = ORV_TRY(atom_table_state(core, atom_table));
  return state;
}

// The live count at `now`: remembered while the table, the atom keys and the
// expiry window are as counted in; else counted and remembered when nothing
// changed while it ran. An odd key-lifecycle value is an erasure between its
// two steps, never remembered.
Result<std::uint64_t, MemoryError> count_live(DatabaseCore& core, Connection& connection,
                                              std::int64_t region_id, bool encrypted,
                                              std::string_view atom_table, std::int64_t now,
                                              const CancelTokenRef& cancel) {
  const LiveCountKey key = live_count_key(core, atom_table, region_id);
  // Taken before anything is read: a change during the count then shows up as a difference from
  // the state taken afterwards.
  const LiveCountState before = ORV_TRY(live_count_state(core, atom_table, encrypted));
  if (std::optional<std::uint64_t> remembered = remembered_live_count(key, before, now))
    return *remembered;
  std::uint64_t count = 0;
  std::vector<std::int64_t> expiries;
  if (encrypted) {
    if (std::optional<RegionRowTally> keyed =
            tally_keyed_region_rows(core, connection, atom_table, region_id, cancel)) {
      // The keyed tally has already dropped rows whose key is not live, but not the expired ones,
      // and its expiry times belong to live-key rows only.
      count = ORV_TRY(unexpired_rows(keyed->rows, keyed->expiries, now));
      expiries = std::move(keyed->expiries);
    } else {
      count = ORV_TRY(count_live_key_slots(core, connection, region_id, atom_table, now, cancel));
      // The paged count above has already left out expired rows, so these times do not alter it;
      // they only go into the memo. They are read in separate statements, and the state comparison
      // below decides whether the pair may be remembered.
      expiries = ORV_TRY(region_expiries(connection, atom_table, region_id));
    }
  } else {
    PlainCount plain = ORV_TRY(count_plain(core, connection, atom_table, region_id, now));
    count = plain.count;
    expiries = std::move(plain.expiries);
  }
  const LiveCountState after = ORV_TRY(live_count_state(core, atom_table, encrypted));
  // With a key-lifecycle value of 6 before and after, the count is remembered. A 6 followed by an
  // 8 means an erasure ran meanwhile, and a 7 both times means one is half done; in either case
  // the count is returned but not kept.
  if (before == after && before.key_lifecycle % 2 == 0)
    remember_live_count(key, live_count_memo(before, count, now, expiries));
  return count;
}

// The live-atom count of one inventoried region, or why it has none.
Result<std::uint64_t, MemoryError> count_inventoried(DatabaseCore& core, Connection& connection,
                                                     const InventoryRow& row,
                                                     const InventoryKeyLookup& lookup,
                                                     std::int64_t now,
                                                     const CancelTokenRef& cancel) {
  // The checks run from the row itself outwards: undecodable key columns, then the re-embed mark,
  // then the region key. A region with several problems reports the first of them.
  if (row.keys.unreadable) return std::unexpected(invalid(*row.keys.unreadable));
  // A mark that cannot be read leaves through ORV_TRY and becomes this region's reason, just as a
  // readable mark does.
  if (std::optional<ReembedMark> mark =
          ORV_TRY(ReembedMark::from_metadata(row.metadata, row.keys.region_id)))
    return std::unexpected(stopped_during_reembed(row.keys.name, *mark));
  const RegionIdentity& region = row.identity;
  // The table follows from dimension, metric and encryption alone, so regions that agree in all
  // three share it. That is why each count filters on region_id.
  const std::string table = atom_table_name(region.dim, region.metric, region.encrypted);
  if (region.encrypted) {
    // Tested per region, so plaintext regions are still counted in a database without region keys.
    if (!core.region_store_keys())
      return std::unexpected(MemoryError(StorageError(StorageError::RegionKeysDisabled{})));
    ORV_CHECK(inventory_region_entry(row.keys, lookup));
  }
  return count_live(core, connection, row.keys.region_id, region.encrypted, table, now, cancel);
}

// The inventory's entries under the key-lifecycle lock, in row order.
Result<std::vector<MemoryRegionInventory>, MemoryError> inventory_pass(
    const std::shared_ptr<DatabaseCore>& core, Connection& connection,
    const CancelTokenRef& cancel) {
  // Declared first and therefore released last, after the rows are read and the last region is
  // counted.
  LifecycleGuard guard(core);
  const sql::session::QueryResult stored = ORV_TRY(query_rows(
      connection,
      "SELECT name, id, embedding_dim, embedding_metric, model_id, encrypted, rsk_slot, "
      "rsk_gen, CAST(metadata AS TEXT) FROM memory_regions"));
  std::vector<InventoryRow> rows;
  std::vector<InventoryRegionRow> key_rows;
  rows.reserve(stored.rows.size());
  for (const sql::Row& row : stored.rows) {
    ORV_CHECK(check_cancel(cancel));
    // A row that fails to decode here ends the whole pass, unlike a failed count further down,
    // which only marks its own entry.
    rows.push_back(ORV_TRY(decode_inventory_row(row)));
    key_rows.push_back(rows.back().keys);
  }
  // Built once from the key fields of all rows, then consulted for each encrypted region in the
  // loop.
  const InventoryKeyLookup lookup = inventory_key_lookup(*core, key_rows);
  // One instant serves all regions, so an atom that expires while the pass runs is not judged
  // differently from one region to the next.
  const std::int64_t now = now_micros();
  std::vector<MemoryRegionInventory> entries;
  entries.reserve(rows.size());
  for (const InventoryRow& row : rows) {
    MemoryRegionInventory entry;
    entry.region = row.identity;
    // Kept as a Result rather than unwrapped, so that one region's failure becomes the text of its
    // entry and the others are still counted.
    Result<std::uint64_t, MemoryError> counted =
        count_inventoried(*core, connection, row, lookup, now, cancel);
    if (counted)
      entry.live_atoms = *counted;
    else
      entry.unavailable = counted.error().message();
    entries.push_back(std::move(entry));
    // A cancel that interrupted the count has just been stored as if it were the region's own
    // error; this check makes it fail the pass instead.
    ORV_CHECK(check_cancel(cancel));
  }
  return entries;
}

}  // namespace

Result<std::uint64_t, MemoryError> count_live_key_slots(DatabaseCore& core, Connection& connection,
                                                        std::int64_t region_id,
                                                        std::string_view atom_table,
                                                        std::int64_t now,
                                                        const CancelTokenRef& cancel,
                                                        std::optional<std::string_view> kind) {
  // The fourth placeholder exists only when a kind is given, and the parameter list below must
  // grow in step with it.
  const std::string sql = fmt::format(
      "SELECT id, key_slot, key_gen FROM {} WHERE region_id = $1 AND (expires_at IS NULL OR "
      "expires_at > $2) AND id > $3{} ORDER BY id LIMIT {}",
      atom_table, kind ? " AND kind = $4" : "", kCountPageRows);
  // The third parameter is the page cursor. It starts at the smallest integer so that negative ids
  // are read too.
  std::vector<Value> params = {Value::integer(region_id), Value::timestamp(now),
                               Value::integer(std::numeric_limits<std::int64_t>::min())};
  if (kind) params.push_back(Value::text(*kind));
  std::uint64_t total = 0;
  while (true) {
    ORV_CHECK(check_cancel(cancel));
    const sql::session::QueryResult page = ORV_TRY(query_rows(connection, sql, params));
    // Returning before the key read is what lets a region without rows count as 0 even when there
    // is no atom key store.
    if (page.rows.empty()) return total;
    if (page.rows.back().empty()) return std::unexpected(invalid("unexpected fetched row shape"));
    // The page is ordered by id, so its last row holds the largest id and the next page starts
    // just after it. Without this step the loop would read the same page again.
    params[2] = Value::integer(ORV_TRY(expect_integer(page.rows.back()[0])));
    // The 1 and 2 are the positions of key_slot and key_gen in the select list above. The flags
    // that come back are added up as they are, so a live row has to give 1 and a dead one 0.
    const std::vector<std::uint8_t> live = ORV_TRY(load_atom_keys_for_rows(core, page.rows, 1, 2));
    for (std::uint8_t flag : live) {
      if (cancel) ORV_CHECK(check_cancel(cancel));
      // Tested before adding, since an unsigned sum would wrap silently.
      if (total > std::numeric_limits<std::uint64_t>::max() - flag)
        return std::unexpected(invalid("live atom count overflow"));
      total += flag;
    }
    // A short page is the last one. For 5000 rows the pages hold 4096 and 904 and the loop ends
    // here; for exactly 4096 rows a second, empty page ends it above.
    if (page.rows.size() < kCountPageRows) return total;
  }
}

Result<std::vector<MemoryRegionInfo>, MemoryError> MemoryMaintenance::regions() {
  const CancelTokenRef cancel = core_->current_cancel_token();
  ORV_CHECK(check_cancel(cancel));
  Connection connection = ORV_TRY(open_connection(core_));
  Result<std::vector<MemoryRegionInfo>, MemoryError> listed =
      list_region_identities(connection, nullptr, cancel);
  if (!listed) return std::unexpected(settle_cancelled(std::move(listed).error(), cancel));
  std::vector<MemoryRegionInfo> regions = std::move(*listed);
  ORV_CHECK(check_cancel(cancel));
  // The charge covers the finished list; when it is refused, the caller gets the error and no
  // regions.
  ORV_CHECK(charge_region_rows(regions));
  return regions;
}

Result<std::vector<MemoryRegionInventory>, MemoryError> MemoryMaintenance::inventory() {
  const CancelTokenRef cancel = core_->current_cancel_token();
  ORV_CHECK(check_cancel(cancel));
  Connection connection = ORV_TRY(open_connection(core_));
  std::vector<MemoryRegionInventory> entries =
      ORV_TRY(inventory_pass(core_, connection, cancel));
  // The pass reads its rows without an ORDER BY, so the order of the entries is set only here.
  sort_inventory(entries);
  ORV_CHECK(check_cancel(cancel));
  ORV_CHECK(charge_inventory_entry(entries));
  return entries;
}

Result<std::uint64_t, MemoryError> MemoryMaintenance::count(DatabaseCore& core,
                                                            Connection& connection,
                                                            std::int64_t region_id,
                                                            bool encrypted,
                                                            std::string_view atom_table,
                                                            const CancelTokenRef& cancel) {
  // The time is read once here and passed down, so every page and expiry test of this count uses
  // the same instant.
  return count_live(core, connection, region_id, encrypted, atom_table, now_micros(), cancel);
}

Result<std::uint64_t, MemoryError> MemoryMaintenance::count_region(std::string_view region) {
  const CancelTokenRef cancel = core_->current_cancel_token();
  // The lambda gathers every early return into one result, so that each error passes through
  // settle_cancelled below. The connection and then the lock are released before that happens.
  Result<std::uint64_t, MemoryError> counted = [&]() -> Result<std::uint64_t, MemoryError> {
    ORV_CHECK(check_cancel(cancel));
    // Taken before the region is resolved, so the key binding that is checked is still the one in
    // force when the atoms are counted.
    LifecycleGuard guard(core_);
    Connection connection = ORV_TRY(open_connection(core_));
    // Binding is enough because a count only asks whether atom keys are live and never decrypts an
    // atom.
    const MaintenanceRegion resolved = ORV_TRY(resolve_maintenance_region(
        *core_, connection, fold_region_name(region), RegionKeyUse::Binding));
    ORV_CHECK(check_cancel(cancel));
    return count(*core_, connection, resolved.row.id, resolved.row.encrypted, resolved.atom_table,
                 cancel);
  }();
  if (!counted) return std::unexpected(settle_cancelled(std::move(counted).error(), cancel));
  // A cancel that arrives after the count has finished still turns the call into an error.
  ORV_CHECK(check_cancel(cancel));
  return counted;
}

}  // namespace orvanta::mem
