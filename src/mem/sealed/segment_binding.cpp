/*
 * Ties a region's persisted segment to the key slot it depends on, and takes both apart again. The
 * binding rows are read into a SegmentKeyBinding and compared with the slot's record in the atom
 * store, which decides whether the key is erased before the segment's tree and the rows go.
 * retire_sealed_segment does this in one call, while SegmentRetirement spreads it over plan,
 * erase_key and finish around another write, with finish going through retire_sealed_segment
 * again. The binding rows are deleted last because a later retirement finds the segment only
 * through them.
 */
#include "mem/sealed/segment_binding.h"

#include <fmt/core.h>

#include <array>
#include <charconv>

#include "common/internal_error.h"
#include "core/atom_store.h"
#include "core/atom_store_access.h"
#include "core/database_core.h"
#include "core/key_slot_format.h"
#include "mem/lifecycle_guard.h"
#include "mem/regions/region_rows.h"
#include "sql/ddl/drop_table.h"
#include "sql/session/connection.h"
#include "sql/session/session.h"
#include "txn/write_txn.h"

namespace orvanta::mem {
namespace {

using sql::Value;

// Deletion walks this list, but read_segment_key_binding spells the same three fields itself, so a
// change to one must be made in both.
constexpr std::array<std::string_view, 3> kBindingFields = {"slot", "gen", "id"};
constexpr std::string_view kAtomTablePrefix = "memory_atoms_d";
constexpr std::string_view kEncryptedSuffix = "_enc";

// Whether the segment's key slot is still its own to erase (a slot that now
// belongs to someone else is left alone).
Result<bool, MemoryError> segment_slot_erasable(DatabaseCore& core,
                                                sql::session::Connection& connection,
                                                const SegmentKeyBinding& binding) {
  const std::uint32_t slots[] = {binding.slot};
  std::vector<KeySlotRecord> records = ORV_TRY(core.read_atom_slots(slots));
  if (records.size() != 1) unreachable("one requested atom slot returns one record");
  const KeySlotRecord& record = records.front();
  const std::uint64_t segment_id = static_cast<std::uint64_t>(binding.segment_id);
  if (record.state == SlotState::Live) {
    // A live slot must match in owner and generation: for a binding of id 90 at generation 3, a
    // slot owned by 90 at generation 4 is refused. Even a full match is not enough, because slot
    // owners are atom ids: if an encrypted atom table holds a row with this id, the key counts as
    // that atom's and stays.
    if (record.owner == segment_id && record.generation == binding.generation)
      return !ORV_TRY(atom_id_in_atom_tables(connection, binding.segment_id));
    return false;
  }
  // The store counts a tombstone above the binding's generation as erased
  // already (it only makes both copies agree) and refuses one at or below.
  return record.state == SlotState::Tombstone;
}

Result<void, MemoryError> erase_segment_key(DatabaseCore& core, const SegmentKeyBinding& binding,
                                            LifecycleGuard& guard) {
  const std::uint64_t segment_id = static_cast<std::uint64_t>(binding.segment_id);
  const std::uint64_t ids[] = {segment_id};
  // Comes before the erasure and the deferred notification, so an id in use leaves the slot
  // untouched and queues nothing.
  ORV_CHECK(core.atoms_in_use(ids));
  const AtomSlotRef item{segment_id, binding.slot, binding.generation};
  Result<std::vector<orvanta::SlotErasure>, StorageError> erased =
      core.atom_store().erase_slots(std::span(&item, 1), core.key_lifecycle_counter());
  // Delivered after the key-lifecycle lock is released, whatever the outcome.
  guard.defer(core.erase_notifications(ids));
  if (!erased) return std::unexpected(MemoryError(std::move(erased).error()));
  return {};
}

}  // namespace

std::string segment_binding_key(std::string_view field, std::int64_t region_id) {
  return fmt::format("annseg_{}:{}", field, region_id);
}

std::string annseg_tree_name(std::int64_t region_id, std::string_view atom_table) {
  return fmt::format("__annseg_r{}__{}", region_id, atom_table);
}

std::optional<std::string> sql_table_owning_tree(sql::session::Connection& connection,
                                                 std::string_view tree) {
  // The two naming schemes can meet: for region 7 and atom table t the segment tree is
  // "__annseg_r7__t", which is also the tree of an SQL table called "r7__t".
  for (std::string& table : connection.tables())
    if (sql::ddl::ann_segment_tree_name(table) == tree) return std::move(table);
  return std::nullopt;
}

Result<std::optional<std::int64_t>, MemoryError> read_meta_value(
    sql::session::Connection& connection, std::int64_t region_id, std::string_view field) {
  const Value params[] = {Value::text(segment_binding_key(field, region_id))};
  sql::session::QueryResult result =
      ORV_TRY(connection.query("SELECT value FROM memory_meta WHERE key = $1", params));
  // A missing row, a row without columns and a value of another type all give none, so callers
  // cannot tell an absent value from one of the wrong type.
  if (result.rows.empty() || result.rows.front().empty() ||
      !result.rows.front().front().is(sql::TypeTag::Integer))
    return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(result.rows.front().front().as_integer());
}

Result<std::optional<SegmentKeyBinding>, MemoryError> read_segment_key_binding(
    sql::session::Connection& connection, std::int64_t region_id) {
  std::optional<std::int64_t> slot = ORV_TRY(read_meta_value(connection, region_id, "slot"));
  std::optional<std::int64_t> generation = ORV_TRY(read_meta_value(connection, region_id, "gen"));
  std::optional<std::int64_t> id = ORV_TRY(read_meta_value(connection, region_id, "id"));
  // An incomplete binding counts as no binding, not as an error. Values that are present but out
  // of range are errors, which also stop a retirement before it erases or drops anything.
  if (!slot || !generation || !id) return std::optional<SegmentKeyBinding>();
  // Meta values are signed 64-bit integers while a slot is unsigned 32-bit, so the range is tested
  // before the cast; 4294967296 would otherwise wrap to slot 0.
  if (*slot < 0 || *slot > 4294967295LL)
    return std::unexpected(invalid("sealed ANN slot is out of range"));
  if (*generation < 0) return std::unexpected(invalid("sealed ANN key generation is out of range"));
  if (*id < 0) return std::unexpected(invalid("sealed ANN id is out of range"));
  return std::optional<SegmentKeyBinding>(SegmentKeyBinding{
      static_cast<std::uint32_t>(*slot), static_cast<std::uint64_t>(*generation), *id});
}

Result<void, MemoryError> delete_segment_key_binding(sql::session::Connection& connection,
                                                     std::int64_t region_id) {
  std::vector<sql::session::UncancelledItem> items;
  for (std::string_view field : kBindingFields)
    items.push_back({"DELETE FROM memory_meta WHERE key = $1",
                     {Value::text(segment_binding_key(field, region_id))}});
  ORV_CHECK(connection.session_for_internal_use().execute_uncancelled_batch(items));
  return {};
}

Result<void, MemoryError> drop_segment_data(DatabaseCore& core, std::string_view table) {
  std::unique_ptr<WriteTxn> txn = ORV_TRY(core.begin_write());
  txn->cancel_token = nullptr;  // the drop runs to its end once begun
  Result<void, StorageError> dropped = txn->drop_table(table);
  // An absent table is accepted so that a retirement interrupted after the drop can be run again;
  // the transaction is then committed all the same.
  if (!dropped && !dropped.error().is<StorageError::TableNotFound>())
    return std::unexpected(MemoryError(std::move(dropped).error()));
  ORV_CHECK(WriteTxn::commit(std::move(txn)));
  return {};
}

std::optional<EmbeddingMetric> parse_atom_table_name(std::string_view name) {
  // The length test keeps prefix and suffix from sharing characters, so the two cuts below stay
  // within the name.
  if (name.size() < kAtomTablePrefix.size() + kEncryptedSuffix.size() ||
      !name.starts_with(kAtomTablePrefix) || !name.ends_with(kEncryptedSuffix))
    return std::nullopt;
  std::string_view rest = name.substr(kAtomTablePrefix.size());
  rest.remove_suffix(kEncryptedSuffix.size());
  // Splits at the first underscore after the dimension, so everything behind it, further
  // underscores included, is taken as the metric's name.
  const std::size_t separator = rest.find('_');
  if (separator == std::string_view::npos) return std::nullopt;
  std::string_view digits = rest.substr(0, separator);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint16_t dim = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), dim);
  // The whole digit run must be consumed and fit 16 bits: "384x" stops early and 70000 overflows,
  // and both give none.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  std::optional<EmbeddingMetric> metric = metric_from_name(rest.substr(separator + 1));
  if (!metric) return std::nullopt;
  // Only the canonical spelling matches: no sign, no leading zeros.
  if (atom_table_name(dim, *metric, true) != name) return std::nullopt;
  return metric;
}

Result<bool, MemoryError> atom_id_in_atom_tables(sql::session::Connection& connection,
                                                 std::int64_t id) {
  const Value params[] = {Value::integer(id)};
  for (const std::string& table : connection.tables()) {
    // A table name cannot be a bound parameter and is formatted into the statement below, so this
    // filter also limits that text to canonical atom table names.
    if (!parse_atom_table_name(table)) continue;
    sql::session::QueryResult result =
        ORV_TRY(connection.query(fmt::format("SELECT id FROM {} WHERE id = $1", table), params));
    if (!result.rows.empty()) return true;
  }
  return false;
}

Result<void, MemoryError> retire_sealed_segment(DatabaseCore& core,
                                                sql::session::Connection& connection,
                                                std::int64_t region_id, std::string_view atom_table,
                                                LifecycleGuard& guard) {
  std::optional<SegmentKeyBinding> binding =
      ORV_TRY(read_segment_key_binding(connection, region_id));
  // Without a complete binding nothing is erased, dropped or deleted, even if a tree of the
  // region's name exists.
  if (!binding) return {};
  // A slot that is not the segment's to erase skips only the key step; the table and the binding
  // rows still go. If the erasure fails, both stay, and the retirement can be repeated.
  if (ORV_TRY(segment_slot_erasable(core, connection, *binding)))
    ORV_CHECK(erase_segment_key(core, *binding, guard));
  ORV_CHECK(drop_segment_data(core, annseg_tree_name(region_id, atom_table)));
  return delete_segment_key_binding(connection, region_id);
}

Result<SegmentRetirement, MemoryError> SegmentRetirement::plan(
    DatabaseCore& core, sql::session::Connection& connection, std::int64_t region_id,
    std::string_view atom_table) {
  SegmentRetirement retirement(core, region_id, atom_table);
  retirement.binding_ = ORV_TRY(read_segment_key_binding(connection, region_id));
  // Without a binding erase_ stays false, which turns both later steps into no-ops.
  if (retirement.binding_)
    retirement.erase_ = ORV_TRY(segment_slot_erasable(core, connection, *retirement.binding_));
  return retirement;
}

Result<void, MemoryError> SegmentRetirement::erase_key(LifecycleGuard& guard) {
  // Records that there is a segment to retire, not that its key was erased: with a binding whose
  // slot now belongs to another owner, finish still has the table and rows to remove.
  key_step_ran_ = binding_.has_value();
  if (!erase_) return {};
  return erase_segment_key(*core_, *binding_, guard);
}

void SegmentRetirement::finish(sql::session::Connection& connection, LifecycleGuard& guard) {
  if (!key_step_ran_) return;
  // Cleared first so that a second call does nothing. The retirement then reads the binding and
  // slot afresh; a slot erased by erase_key is now a tombstone, which segment_slot_erasable also
  // accepts, so the run goes on to the table and rows.
  key_step_ran_ = false;
  (void)retire_sealed_segment(*core_, connection, region_id_, atom_table_, guard);
}

}  // namespace orvanta::mem
