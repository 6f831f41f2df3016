/*
 * Compares the encrypted rows, key slots and segment trees found at open and removes what no
 * longer fits together. One ReconcileState carries the results from phase to phase: live keys
 * first, then region rows, atom rows and segments, each judged against what earlier phases stored.
 * The order matters, since a segment's validity depends on the claims and orphans of a complete
 * atom scan. Slots, trees and rows are removed only after the key stores have passed the check
 * against the rows that bind them. The functions outside the unnamed namespace are steps that keep
 * no state of their own.
 */
#include "mem/edges/reconcile.h"

#include <fmt/core.h>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "core/atom_store_access.h"
#include "core/database_core.h"
#include "core/region_store.h"
#include "core/region_store_access.h"
#include "mem/atoms/stored_columns.h"
#include "mem/lifecycle/forget.h"
#include "mem/lifecycle_guard.h"
#include "mem/regions/key_store_records.h"
#include "mem/regions/open_repairs.h"
#include "mem/regions/region_rows.h"
#include "mem/sealed/segment_binding.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"
#include "txn/read_txn.h"

namespace orvanta::mem {

using sql::Value;
using sql::session::Connection;

namespace {

// Must agree with what annseg_tree_name renders, or the round trip in parse_annseg_name rejects
// every name.
constexpr std::string_view kAnnsegPrefix = "__annseg_r";
// The largest value a 32-bit slot can hold, so integers checked against it cast without loss.
// Region slots are checked against it too.
constexpr std::int64_t kLargestAtomKeySlot = 0xFFFFFFFF;
// Also bounds the number of key lookups segment_tree_exists makes for a stored count.
constexpr std::uint32_t kMostSegmentChunks = 65536;

// A row binding a key slot at a generation; `what` names it in errors.
struct BoundRow {
  std::uint32_t slot = 0;
  // An atom id or a region id, depending on the list; both are checked to be non-negative before
  // the cast.
  std::uint64_t owner = 0;
  std::uint64_t generation = 0;
  std::string what;
};

// What one run has worked out, all in memory.
struct ReconcileState {
  std::unordered_map<std::uint32_t, LiveAtomSlot> live_atoms;  // slot -> its Live record
  std::vector<LiveAtomSlot> live_order;                        // ascending slot
  // (slot, region id) -> generation of the Live region slot.
  std::map<std::pair<std::uint32_t, std::uint64_t>, std::uint64_t> live_regions;
  // Holds only regions whose key slot is Live at the generation in their row; a region absent here
  // has no keyed atoms.
  std::unordered_map<std::int64_t, std::string> keyed_tables;     // region -> current table
  std::unordered_map<std::int64_t, std::string> reembed_targets;  // region -> target table
  // Must be filled before segments are judged, since expected_tree looks tables up here.
  std::vector<std::string> encrypted_tables;
  // The slots of keyed atom rows, which erase_unbound_slots must leave alone.
  SlotBindingSet atom_claims;
  // Ids keyed in at least one table; complete only once every table has been scanned.
  std::unordered_set<std::int64_t> keyed_atoms;
  std::vector<OrphanPurge> orphan_groups;
  // Regions with at least one orphan row; their segments are treated as stale.
  std::unordered_set<std::int64_t> orphan_regions;
  // Ordered, so regions are judged by ascending id and the lower id wins a contested slot.
  std::set<std::int64_t> segment_regions;
  std::vector<AnnsegName> segment_trees;
  SlotBindingSet segment_claims;
  std::unordered_map<std::int64_t, std::string> valid_segments;  // region -> tree
  // The tree is empty when the region may have no segment at all; its binding is still deleted.
  std::vector<std::pair<std::int64_t, std::optional<std::string>>> stale_segments;
  // Rows binding a slot that is not Live for them, as (slot, owner,
  // generation, what binds it): their slots are read before anything goes.
  std::vector<BoundRow> unkeyed_atoms;
  std::vector<BoundRow> unkeyed_regions;

  // Slot, owner and generation must all match. The sign test precedes the cast because an id of -1
  // would otherwise compare equal to an owner of 18446744073709551615.
  bool live_atom_at(std::uint32_t slot, std::int64_t atom_id, std::uint64_t generation) const {
    const auto found = live_atoms.find(slot);
    return found != live_atoms.end() && atom_id >= 0 &&
           found->second.atom_id == static_cast<std::uint64_t>(atom_id) &&
           found->second.generation == generation;
  }
};

// Whether the region key store's side file exists. Only its absence counts
// as absent: any other failure to look at it fails the open, since an empty
// region key map would make every sealed atom an orphan.
Result<bool, MemoryError> region_store_exists(DatabaseCore& core) {
  std::error_code error;
  const std::filesystem::file_status status =
      std::filesystem::status(core.region_store().path(), error);
  // Tested before the error code, since a missing path can be reported with the code set as well.
  if (status.type() == std::filesystem::file_type::not_found) return false;
  if (error) return std::unexpected(MemoryError(StorageError(IoError::from_errno(error.value()))));
  return true;
}

// Encrypted region rows that still name a region key slot. With the region
// key store missing they mean the side file was lost or left behind in a
// copy, not that the keys were erased: putting it back makes the atoms
// readable again, so nothing may be purged meanwhile.
Result<bool, MemoryError> has_bound_encrypted_regions(Connection& connection) {
  const sql::session::QueryResult rows = ORV_TRY(query_rows(
      connection,
      "SELECT id FROM memory_regions WHERE encrypted = 1 AND rsk_slot IS NOT NULL LIMIT 1"));
  return !rows.rows.empty();
}

Result<void, MemoryError> read_live_keys(DatabaseCore& core, bool region_store,
                                         ReconcileState& state) {
  ORV_CHECK(core.atom_store().scrub());
  state.live_order = ORV_TRY(core.atom_store().live_slots());
  for (const LiveAtomSlot& slot : state.live_order) state.live_atoms.emplace(slot.slot, slot);
  // Leaves live_regions empty, so no region counts as keyed. reconcile_at_open gets this far
  // without the side file only when no encrypted region row names a slot.
  if (!region_store) return {};
  const std::vector<RegionSlotEntry> regions = ORV_TRY(core.region_slots());
  for (const RegionSlotEntry& slot : regions)
    state.live_regions[{slot.slot, slot.region_id}] = slot.generation;
  return {};
}

// Step over one encrypted region row (id, embedding_dim, embedding_metric,
// rsk_slot, rsk_gen, model_id, metadata, name): malformed shape or
// generation fails; a keyed row records its tables, any other bound row is
// noted for the check of its slot.
Result<void, MemoryError> read_region_row(const sql::Row& row, ReconcileState& state) {
  if (row.size() < 8) return std::unexpected(invalid("unexpected fetched row shape"));
  const std::uint16_t dim = ORV_TRY(decode_stored_dim(row[1]));
  const EmbeddingMetric metric = ORV_TRY(parse_stored_metric(ORV_TRY(expect_text(row[2]))));
  const std::int64_t id = ORV_TRY(expect_integer(row[0]));
  const std::optional<std::uint64_t> generation = ORV_TRY(decode_rsk_gen(row[4]));
  const Value& slot = row[3];
  // A row without a usable slot or generation is not an error. The region just stays out of
  // keyed_tables, so its atom rows are later classed as orphans.
  if (!generation || id < 0 || !slot.is(sql::TypeTag::Integer) || slot.as_integer() < 0 ||
      slot.as_integer() > kLargestAtomKeySlot)
    return {};
  const auto live = state.live_regions.find(
      {static_cast<std::uint32_t>(slot.as_integer()), static_cast<std::uint64_t>(id)});
  // A Live slot at another generation is not a match: a row at generation 3 against a slot at 4 is
  // noted in unkeyed_regions and judged later by check_store_not_behind.
  if (live == state.live_regions.end() || live->second != *generation) {
    if (*generation == 0) return {};  // a Free slot's generation binds nothing
    state.unkeyed_regions.push_back({static_cast<std::uint32_t>(slot.as_integer()),
                                     static_cast<std::uint64_t>(id), *generation,
                                     fmt::format("region '{}'", ORV_TRY(expect_text(row[7])))});
    return {};
  }
  // While a region has a re-embedding target, rows in that second table also count as keyed, so
  // neither the current nor the target rows are purged midway.
  std::optional<std::string> target =
      ORV_TRY(reembed_target_table(row[6], row[5], id, dim, metric, true));
  if (target) state.reembed_targets[id] = std::move(*target);
  state.keyed_tables[id] = atom_table_name(dim, metric, true);
  return {};
}

Result<void, MemoryError> read_regions(Connection& connection, ReconcileState& state) {
  const sql::session::QueryResult rows = ORV_TRY(query_rows(
      connection,
      "SELECT id, embedding_dim, embedding_metric, rsk_slot, rsk_gen, model_id, CAST(metadata AS "
      "TEXT), name FROM memory_regions WHERE encrypted = 1"));
  for (const sql::Row& row : rows.rows) ORV_CHECK(read_region_row(row, state));
  return {};
}

// A region missing from the map matches no table.
bool table_of_region(const std::unordered_map<std::int64_t, std::string>& tables,
                     std::int64_t region_id, const std::string& table) {
  const auto found = tables.find(region_id);
  return found != tables.end() && found->second == table;
}

// Classifies every row of one encrypted atom table as keyed or orphan.
Result<void, MemoryError> scan_atom_table(Connection& connection, const std::string& table,
                                          ReconcileState& state) {
  // There is no expiry filter: expired atoms with a Live key still claim their slot, so it is not
  // erased as unbound.
  const sql::session::QueryResult rows = ORV_TRY(query_rows(
      connection, fmt::format("SELECT id, key_slot, region_id, key_gen FROM {}", table)));
  // The unkeyed ids stay empty here, because another table not yet scanned may still hold a keyed
  // row for the same id.
  OrphanPurge group{table, {}, {}};
  for (const sql::Row& row : rows.rows) {
    if (row.size() < 4) return std::unexpected(invalid("unexpected fetched row shape"));
    const std::int64_t id = ORV_TRY(expect_integer(row[0]));
    const std::int64_t region_id = ORV_TRY(expect_integer(row[2]));
    const Value& slot = row[1];
    const Value& generation = row[3];
    // Casts below rely on these range checks. A row that fails them, for example with a null slot
    // or generation 0, becomes an orphan without being noted for the store check.
    const bool bound = slot.is(sql::TypeTag::Integer) && generation.is(sql::TypeTag::Integer) &&
                       slot.as_integer() >= 0 && slot.as_integer() <= kLargestAtomKeySlot &&
                       generation.as_integer() > 0 && id >= 0;
    const auto bound_slot = static_cast<std::uint32_t>(bound ? slot.as_integer() : 0);
    const auto bound_generation = static_cast<std::uint64_t>(bound ? generation.as_integer() : 0);
    const bool live = bound && state.live_atom_at(bound_slot, id, bound_generation);
    if (bound && !live)
      state.unkeyed_atoms.push_back({bound_slot, static_cast<std::uint64_t>(id), bound_generation,
                                     fmt::format("atom {}", id)});
    // A Live key is not enough; the row must also sit in a table its region uses. If a region
    // moved from table A to B and atom 5 has rows in both, the row in A is an orphan while the one
    // in B is keyed.
    const bool keyed = live && (table_of_region(state.keyed_tables, region_id, table) ||
                                table_of_region(state.reembed_targets, region_id, table));
    if (keyed) {
      // An atom may be keyed in both the current and the target table; the sets absorb the second
      // insertion.
      state.atom_claims.insert({static_cast<std::uint32_t>(slot.as_integer()), id});
      state.keyed_atoms.insert(id);
    } else {
      group.orphan_ids.push_back(id);
      state.orphan_regions.insert(region_id);
    }
  }
  // Groups are never empty, which purge_orphan_atoms needs for its final IN list.
  if (!group.orphan_ids.empty()) state.orphan_groups.push_back(std::move(group));
  return {};
}

// Refuses a store behind the rows that bind its slots (an older copy put
// back, or one made after its keys): purging what such a store does not
// hold would destroy atoms the matching store still opens. Rows whose slot
// moved past their generation were erased and keep being purged.
Result<void, MemoryError> check_store_not_behind(
    std::span<const BoundRow> rows, std::string_view store_label, const std::string& path,
    std::string_view slot_label,
    const std::function<Result<std::vector<SlotReadResult>, StorageError>(
        std::span<const std::uint32_t>)>& read) {
  // With no rows to check, the store is not read.
  if (rows.empty()) return {};
  std::vector<std::uint32_t> slots;
  slots.reserve(rows.size());
  for (const BoundRow& row : rows) slots.push_back(row.slot);
  // Results are paired with rows by index, so the reader must return one record per requested
  // slot, in the same order.
  Result<std::vector<SlotReadResult>, StorageError> records = read(slots);
  if (!records) return std::unexpected(MemoryError(std::move(records).error()));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const BoundRow& row = rows[i];
    const SlotReadResult& record = (*records)[i];
    Result<BoundSlot, StorageError> judged = judge_bound_slot(record, row.owner, row.generation);
    // A record that failed to read as RegionStoreCorrupt is reported as a store behind its rows,
    // naming the slot and the row; other failures are passed on unchanged.
    if (!judged && !record && record.error().get_if<StorageError::RegionStoreCorrupt>() != nullptr)
      return std::unexpected(store_behind_rows(store_label, path, slot_label, row.slot, record,
                                               row.what, row.generation));
    if (!judged) return std::unexpected(MemoryError(std::move(judged).error()));
    // Any other verdict lets the row through, and it stays on the path to being purged.
    if (*judged == BoundSlot::NotThisStore)
      return std::unexpected(store_behind_rows(store_label, path, slot_label, row.slot, record,
                                               row.what, row.generation));
  }
  return {};
}

// The region id after the first ':' of a manifest key, when it is one.
std::optional<std::int64_t> manifest_region(std::string_view key) {
  const std::size_t colon = key.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view digits = key.substr(colon + 1);
  // from_chars does not accept a leading plus sign, so it is removed by hand.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t region_id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), region_id);
  // The number must run to the end of the key: after the first colon, 12 and +12 give 12, while
  // 12a, 1:2 and nothing give no region.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty())
    return std::nullopt;
  return region_id;
}

// Regions are gathered from both manifest rows and tree names, so that either half left without
// the other is still judged.
Result<void, MemoryError> find_segments(DatabaseCore& core, Connection& connection,
                                        ReconcileState& state) {
  const sql::session::QueryResult keys = ORV_TRY(
      query_rows(connection, "SELECT key FROM memory_meta WHERE key LIKE 'annseg_%'"));
  for (const sql::Row& row : keys.rows) {
    if (row.empty()) return std::unexpected(invalid("unexpected fetched row shape"));
    if (std::optional<std::int64_t> region = manifest_region(ORV_TRY(expect_text(row[0]))))
      state.segment_regions.insert(*region);
  }
  const std::vector<std::string> trees = ORV_TRY(core.named_tables());
  for (const std::string& tree : trees) {
    std::optional<AnnsegName> parsed = parse_annseg_name(tree);
    // A tree an SQL table owns is that table's persisted ANN segment.
    if (!parsed || sql_table_owning_tree(connection, tree)) continue;
    // The region is added even if it has no manifest row; without a binding its tree is then found
    // stale.
    state.segment_regions.insert(parsed->region_id);
    state.segment_trees.push_back(std::move(*parsed));
  }
  return {};
}

// The tree a valid segment of the region would have, when it may have one.
std::optional<std::string> expected_tree(Connection& connection, const ReconcileState& state,
                                         std::int64_t region_id) {
  const auto table = state.keyed_tables.find(region_id);
  if (table == state.keyed_tables.end()) return std::nullopt;
  // A region can be keyed before its atom table exists, and then it can have no segment.
  if (std::find(state.encrypted_tables.begin(), state.encrypted_tables.end(), table->second) ==
      state.encrypted_tables.end())
    return std::nullopt;
  std::string tree = annseg_tree_name(region_id, table->second);
  // Returning no name also keeps remove_stale_segments from dropping a tree that an SQL table
  // owns.
  if (sql_table_owning_tree(connection, tree)) return std::nullopt;
  return tree;
}

// Runs the in-memory checks before reading the tree. The binding is handed back through the last
// parameter, and a true result means both tree and binding are set.
Result<bool, MemoryError> segment_is_valid(DatabaseCore& core, Connection& connection,
                                           const ReconcileState& state, std::int64_t region_id,
                                           const std::optional<std::string>& tree,
                                           std::optional<SegmentKeyBinding>& binding) {
  Result<std::optional<SegmentKeyBinding>, MemoryError> read =
      read_segment_key_binding(connection, region_id);
  if (!read) {
    // A malformed binding counts as none, which makes the segment stale; any other read error ends
    // the run.
    if (!read.error().is<MemoryError::Invalid>()) return std::unexpected(std::move(read).error());
  } else {
    binding = *read;
  }
  if (!tree || !binding || state.orphan_regions.contains(region_id)) return false;
  // A segment's key occupies an atom key slot, with the segment id in the place of the atom id.
  const SlotBinding claim{binding->slot, binding->segment_id};
  // One slot binding cannot serve two holders. If regions 3 and 9 name the same one, 3 is judged
  // first and claims it, and 9 becomes stale.
  if (state.atom_claims.contains(claim) || state.segment_claims.contains(claim)) return false;
  if (!state.live_atom_at(binding->slot, binding->segment_id, binding->generation)) return false;
  const SegmentTreeState stored = ORV_TRY(segment_tree_exists(core, *tree));
  return stored == SegmentTreeState::Complete;
}

// Sorts each region into valid or stale. A claim is recorded at once, since the check of the next
// region reads it.
Result<void, MemoryError> judge_segments(DatabaseCore& core, Connection& connection,
                                         ReconcileState& state) {
  for (std::int64_t region_id : state.segment_regions) {
    std::optional<std::string> tree = expected_tree(connection, state, region_id);
    std::optional<SegmentKeyBinding> binding;
    if (ORV_TRY(segment_is_valid(core, connection, state, region_id, tree, binding))) {
      state.segment_claims.insert({binding->slot, binding->segment_id});
      state.valid_segments[region_id] = std::move(*tree);
    } else {
      state.stale_segments.emplace_back(region_id, std::move(tree));
    }
  }
  return {};
}

// Needs the complete claims of both atoms and segments: a slot whose claim had not been recorded
// yet would be erased while still in use.
Result<void, MemoryError> erase_unbound_slots(DatabaseCore& core, LifecycleGuard& guard,
                                              const ReconcileState& state) {
  const std::vector<LiveAtomSlot> unbound =
      collect_unbound_atom_slots(state.live_order, state.atom_claims, state.segment_claims);
  if (unbound.empty()) return {};
  std::vector<AtomSlotRef> refs;
  refs.reserve(unbound.size());
  // The reference carries the generation that was read, so it names that exact use of the slot and
  // not merely its number.
  for (const LiveAtomSlot& slot : unbound) refs.push_back({slot.atom_id, slot.slot, slot.generation});
  ListenerContext context = guard.context();
  ORV_CHECK(core.erase_atom_slots(context, refs));
  return {};
}

Result<void, MemoryError> remove_stale_segments(DatabaseCore& core, Connection& connection,
                                                const ReconcileState& state) {
  for (const auto& [region_id, tree] : state.stale_segments) {
    // A region can have trees for several atom tables, and all of them go when it is stale.
    for (const AnnsegName& stored : state.segment_trees)
      if (stored.region_id == region_id)
        ORV_CHECK(drop_segment_data(core, annseg_tree_name(region_id, stored.atom_table)));
    // The expected tree may be absent or already dropped by the loop above, for instance when only
    // manifest rows were left.
    if (tree) ORV_CHECK(drop_segment_data(core, *tree));
    // Deleted after the trees, so a run that stops in between still finds the region through its
    // manifest.
    ORV_CHECK(delete_segment_key_binding(connection, region_id));
  }
  // Regions with a valid segment may also keep trees named for other atom tables; those are
  // dropped and only the valid tree stays. Stale regions were handled above and are skipped.
  for (const AnnsegName& stored : state.segment_trees) {
    const auto valid = state.valid_segments.find(stored.region_id);
    if (valid == state.valid_segments.end()) continue;
    const std::string tree = annseg_tree_name(stored.region_id, stored.atom_table);
    if (tree != valid->second) ORV_CHECK(drop_segment_data(core, tree));
  }
  return {};
}

}  // namespace

std::vector<std::string> list_encrypted_atom_tables(std::span<const std::string> names) {
  std::set<std::string> tables;
  for (const std::string& name : names)
    if (parse_atom_table_name(name)) tables.insert(name);
  return {tables.begin(), tables.end()};
}

std::vector<LiveAtomSlot> collect_unbound_atom_slots(std::span<const LiveAtomSlot> live,
                                                     const SlotBindingSet& atom_bound,
                                                     const SlotBindingSet& segment_bound) {
  std::vector<LiveAtomSlot> unbound;
  for (const LiveAtomSlot& slot : live) {
    // Slot and atom must match together: slot 5 Live for atom 10 is unbound if the only claim on
    // slot 5 is for atom 11. Leaving the generation out loses nothing in reconciliation, because
    // claims are recorded only after live_atom_at has matched it.
    const SlotBinding binding{slot.slot, static_cast<std::int64_t>(slot.atom_id)};
    if (!atom_bound.contains(binding) && !segment_bound.contains(binding)) unbound.push_back(slot);
  }
  return unbound;
}

std::vector<std::int64_t> ids_without_valid_row(std::span<const std::int64_t> ids,
                                                const std::unordered_set<std::int64_t>& valid) {
  std::vector<std::int64_t> out;
  // With ids 1, 2, 3 and valid holding 2, the result is 1, 3.
  for (std::int64_t id : ids)
    if (!valid.contains(id)) out.push_back(id);
  return out;
}

std::optional<AnnsegName> parse_annseg_name(std::string_view name) {
  if (!name.starts_with(kAnnsegPrefix)) return std::nullopt;
  const std::string_view rest = name.substr(kAnnsegPrefix.size());
  // The first double underscore ends the digits, so the table name may contain more of them. For
  // __annseg_r12__T the rest is 12__T, the separator is at 2 and the table is T.
  const std::size_t separator = rest.find("__");
  if (separator == std::string_view::npos) return std::nullopt;
  std::string_view digits = rest.substr(0, separator);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t region_id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), region_id);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  const std::string_view table = rest.substr(separator + 2);
  // Comes before the round trip, so a well-formed prefix followed by some other table name is not
  // taken for a segment.
  if (!parse_atom_table_name(table)) return std::nullopt;
  // Only the canonical spelling: no sign, no leading zeros.
  if (annseg_tree_name(region_id, table) != name) return std::nullopt;
  return AnnsegName{region_id, std::string(table)};
}

Result<SegmentTreeState, StorageError> segment_tree_exists(DatabaseCore& core,
                                                           std::string_view tree) {
  std::unique_ptr<ReadTxn> txn = core.begin_read();
  Result<TableHandle, StorageError> handle = txn->open_table(tree);
  if (!handle) {
    // Only a missing table means absent; other failures are returned, so a read error is never
    // taken for a missing segment.
    if (handle.error().is<StorageError::TableNotFound>()) return SegmentTreeState::Absent;
    return std::unexpected(std::move(handle).error());
  }
  constexpr std::array<std::uint8_t, 4> kCountKey{};
  const std::optional<SecretBuffer> count = ORV_TRY(txn->get(handle->root, kCountKey));
  if (!count || count->size() != 4) return SegmentTreeState::Incomplete;
  const std::span<const std::uint8_t> bytes = count->span();
  // The count is stored little-endian: bytes 2, 1, 0, 0 give 258.
  const std::uint32_t chunks = static_cast<std::uint32_t>(bytes[0]) |
                               static_cast<std::uint32_t>(bytes[1]) << 8 |
                               static_cast<std::uint32_t>(bytes[2]) << 16 |
                               static_cast<std::uint32_t>(bytes[3]) << 24;
  // Zero is refused because the loop below would otherwise run no checks and report the tree
  // complete.
  if (chunks < 1 || chunks > kMostSegmentChunks) return SegmentTreeState::Incomplete;
  for (std::uint32_t index = 1; index <= chunks; ++index) {
    // Chunk keys are big-endian, unlike the count, so byte order equals numeric order: index 258
    // becomes 0, 0, 1, 2.
    const std::array<std::uint8_t, 4> key = {
        static_cast<std::uint8_t>(index >> 24), static_cast<std::uint8_t>(index >> 16),
        static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)};
    // Only the presence of the key is used; the chunk's contents are not checked here.
    const ReadTxn::KeyPosition position = ORV_TRY(txn->key_leaf(handle->root, key));
    if (!position.found) return SegmentTreeState::Incomplete;
  }
  return SegmentTreeState::Complete;
}

Result<void, MemoryError> purge_orphan_atoms(Connection& connection, const OrphanPurge& purge) {
  return run_transaction(connection, [&]() -> Result<void, MemoryError> {
    // Skipped when every orphan id is keyed in another table: the dependent rows then still belong
    // to a valid atom. It also avoids an empty IN list.
    if (!purge.unkeyed_ids.empty()) {
      const std::string ids = join_ids_spaced(purge.unkeyed_ids);
      ORV_CHECK(run_statement(
          connection, fmt::format("DELETE FROM memory_idempotency WHERE atom_id IN ({})", ids)));
      ORV_CHECK(run_statement(
          connection,
          fmt::format("DELETE FROM memory_similarity_policies WHERE src_id IN ({})", ids)));
      ORV_CHECK(run_statement(
          connection,
          fmt::format(
              "DELETE FROM memory_similarity_edges WHERE src_id IN ({0}) OR dst_id IN ({0})", ids)));
      ORV_CHECK(run_statement(
          connection,
          fmt::format("DELETE FROM memory_edges WHERE src_id IN ({0}) OR dst_id IN ({0})", ids)));
    }
    // A failure returned here leaves the callback after the dependent deletes but before the atom
    // rows are touched.
    ORV_CHECK(fault_step("memory.orphan_purge"));
    return run_statement(connection, fmt::format("DELETE FROM {} WHERE id IN ({})", purge.atom_table,
                                                 join_ids_spaced(purge.orphan_ids)));
  });
}

Result<void, MemoryError> reconcile_at_open(const std::shared_ptr<DatabaseCore>& core) {
  // Declared before the lock, so it is destroyed after the lock is released; both are held for the
  // whole run.
  LifecycleGuard guard(core);
  std::lock_guard<ByteLock> write_lock(core->memory_write_lock());
  const bool region_store = ORV_TRY(region_store_exists(*core));
  Connection connection = ORV_TRY(open_connection(core));
  // Succeeds without changing anything, so the atoms can be read again once the side file is back.
  if (!region_store && ORV_TRY(has_bound_encrypted_regions(connection))) return {};

  ReconcileState state;
  ORV_CHECK(read_live_keys(*core, region_store, state));
  ORV_CHECK(read_regions(connection, state));
  state.encrypted_tables = list_encrypted_atom_tables(connection.tables());
  // All tables are scanned before anything is judged, because claims and keyed ids from one table
  // affect the rows of another.
  for (const std::string& table : state.encrypted_tables)
    ORV_CHECK(scan_atom_table(connection, table, state));
  if (region_store)
    ORV_CHECK(check_store_not_behind(
        state.unkeyed_regions, "region key store", core->region_store().path(), "slot",
        [&](std::span<const std::uint32_t> slots) { return core->read_region_slots(slots); }));
  // A refusal here or above returns before the erase, drop and purge steps below.
  ORV_CHECK(check_store_not_behind(
      state.unkeyed_atoms, "atom key store", core->atom_store().path(), "atom slot",
      [&](std::span<const std::uint32_t> slots) {
        return core->read_atom_slots_for_maintenance(slots);
      }));
  ORV_CHECK(find_segments(*core, connection, state));
  // Uses the claims and orphan regions of the finished scan and, in turn, fills the segment claims
  // that the erase step reads.
  ORV_CHECK(judge_segments(*core, connection, state));
  ORV_CHECK(erase_unbound_slots(*core, guard, state));
  ORV_CHECK(remove_stale_segments(*core, connection, state));
  for (OrphanPurge& group : state.orphan_groups) {
    // Worked out only now that keyed_atoms is complete. An id orphaned in one table but keyed in
    // another loses just the orphan row and keeps its edges.
    group.unkeyed_ids = ids_without_valid_row(group.orphan_ids, state.keyed_atoms);
    ORV_CHECK(purge_orphan_atoms(connection, group));
  }
  return {};
}

}  // namespace orvanta::mem
