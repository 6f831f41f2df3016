/*
 * Ties atom rows to the atom key store: rows become AtomKeyRefs, the slots these name are read in
 * one request, and each record is judged against its row's generation as live, erased or an error.
 * The batch readers fail as a whole on the first bad row or record, while read_key_entries_per_row
 * keeps such an error in that row's entry. Answers keep the order of the refs or rows, so callers
 * can match them by index. Wrapped keys are passed on as stored.
 */
#include "mem/atoms/atom_keys.h"

#include <fmt/core.h>

#include <algorithm>

#include "common/internal_error.h"
#include "core/atom_store_access.h"
#include "core/database_core.h"
#include "core/key_slot_format.h"
#include "mem/atoms/stored_columns.h"
#include "mem/regions/key_store_records.h"

namespace orvanta::mem {
namespace {

// A failed read of the atom key store; a missing store file is named.
MemoryError key_store_failure(DatabaseCore& core, StorageError error) {
  // A missing file gets an error with the store's path and the consequence; other storage errors
  // pass through as they are.
  if (is_missing_file(error))
    return atom_key_store_missing(core.atom_store().path(),
                                  "the atoms of encrypted regions cannot be read");
  return MemoryError(std::move(error));
}

// What the record read for `ref` says of its atom, by the rule the writes
// and the open use: Live for the atom at the row's generation is live; a
// slot moved past that generation (a tombstone of this atom, or a later
// owner) is erased; anything else (a record behind the row, a copy that
// fails its check, a slot past the store's end) is a store damaged or not
// this database's, an error naming it: never an atom taken for absent.
Result<bool, MemoryError> judge_record(DatabaseCore& core, const SlotReadResult& read,
                                       const AtomKeyRef& ref) {
  Result<BoundSlot, StorageError> judged =
      judge_bound_slot(read, static_cast<std::uint64_t>(ref.atom_id), ref.generation);
  if (judged && *judged == BoundSlot::Keyed) return true;
  if (judged && *judged == BoundSlot::Erased) return false;
  // Corruption is left for the error below, which names the store, the slot and the atom; other
  // storage errors are reported as read failures.
  if (!judged && !judged.error().is<StorageError::RegionStoreCorrupt>())
    return std::unexpected(key_store_failure(core, std::move(judged).error()));
  return std::unexpected(store_behind_rows("atom key store", core.atom_store().path(),
                                           "atom slot", ref.slot, read,
                                           fmt::format("atom {}", ref.atom_id), ref.generation));
}

// The records of the refs' slots, in order, each judged: the live ones'
// records, none for an erased key; the first record that is neither fails
// the read.
Result<std::vector<std::optional<KeySlotRecord>>, MemoryError> read_live_records(
    DatabaseCore& core, std::span<const AtomKeyRef> refs) {
  std::vector<std::uint32_t> slots;
  slots.reserve(refs.size());
  for (const AtomKeyRef& ref : refs) slots.push_back(ref.slot);
  auto records = core.read_atom_slots_for_maintenance(slots);
  if (!records) return std::unexpected(key_store_failure(core, std::move(records).error()));
  // Results are matched to refs by index, so a differing count would judge an atom by another's
  // record or run past the end.
  if (records->size() != slots.size())
    unreachable("the atom key store answers one result per requested slot");
  std::vector<std::optional<KeySlotRecord>> live;
  live.reserve(refs.size());
  for (std::size_t i = 0; i < refs.size(); ++i) {
    // A true verdict has to come with a readable record, which the move below depends on. An
    // erased key still takes a place, so live[i] belongs to refs[i].
    if (ORV_TRY(judge_record(core, (*records)[i], refs[i])))
      live.emplace_back(std::move(*(*records)[i]));
    else
      live.emplace_back();
  }
  return live;
}

Result<std::vector<AtomKeyRef>, MemoryError> refs_of_rows(std::span<const sql::Row> rows,
                                                          std::size_t slot_column,
                                                          std::size_t generation_column) {
  std::vector<AtomKeyRef> refs;
  refs.reserve(rows.size());
  for (const sql::Row& row : rows) {
    // Column 0 holds the atom id. The check covers the larger of the two indexes, so both column
    // reads below stay inside the row.
    if (row.size() <= std::max(slot_column, generation_column))
      unreachable("key rows carry their slot and generation columns");
    std::int64_t id = ORV_TRY(expect_integer(row[0]));
    refs.push_back(ORV_TRY(decode_atom_key_row(id, row[slot_column], row[generation_column])));
  }
  return refs;
}

}  // namespace

MemoryError atom_key_store_missing(const std::string& store_path, std::string_view what) {
  return MemoryError::Io{IoError::custom(
      IoErrorKind::NotFound,
      fmt::format("the atom key store {} is missing: {} until the file is put back", store_path,
                  what))};
}

Result<AtomKeyRef, MemoryError> decode_atom_key_row(std::int64_t atom_id,
                                                    const sql::Value& key_slot,
                                                    const sql::Value& key_gen) {
  std::int64_t slot = ORV_TRY(expect_integer(key_slot));
  // The upper bound is the largest unsigned 32-bit value. Without it the cast below would wrap:
  // 4294967296 would become slot 0 and point to a different record.
  if (slot < 0 || slot > 4294967295LL)
    return std::unexpected(invalid(fmt::format("atom {} key_slot is out of range", atom_id)));
  // judge_record casts the id to unsigned, where -1 would turn into 18446744073709551615.
  if (atom_id < 0)
    return std::unexpected(invalid(fmt::format("atom id {} is out of range", atom_id)));
  std::int64_t generation = ORV_TRY(expect_integer(key_gen));
  if (generation < 0)
    return std::unexpected(invalid(fmt::format("atom {} key generation is out of range", atom_id)));
  return AtomKeyRef{atom_id, static_cast<std::uint64_t>(generation),
                    static_cast<std::uint32_t>(slot)};
}

Result<std::vector<std::uint8_t>, MemoryError> read_atom_key_slots(
    DatabaseCore& core, std::span<const AtomKeyRef> refs) {
  // No refs means no read, so a missing store file is not an error in that case.
  if (refs.empty()) return std::vector<std::uint8_t>{};
  const std::vector<std::optional<KeySlotRecord>> records = ORV_TRY(read_live_records(core, refs));
  std::vector<std::uint8_t> flags;
  flags.reserve(records.size());
  // 1 stands for live and 0 for erased; a damaged record does not get this far, because
  // read_live_records has already failed.
  for (const std::optional<KeySlotRecord>& record : records) flags.push_back(record ? 1 : 0);
  return flags;
}

Result<std::vector<std::uint8_t>, MemoryError> load_atom_keys_for_rows(
    DatabaseCore& core, std::span<const sql::Row> rows, std::size_t slot_column,
    std::size_t generation_column) {
  std::vector<AtomKeyRef> refs = ORV_TRY(refs_of_rows(rows, slot_column, generation_column));
  return read_atom_key_slots(core, refs);
}

Result<std::vector<AtomKeyEntry>, MemoryError> read_atom_key_records(
    DatabaseCore& core, std::span<const AtomKeyRef> refs) {
  if (refs.empty()) return std::vector<AtomKeyEntry>{};
  std::vector<std::optional<KeySlotRecord>> records = ORV_TRY(read_live_records(core, refs));
  std::vector<AtomKeyEntry> entries;
  entries.reserve(refs.size());
  for (std::size_t i = 0; i < refs.size(); ++i) {
    AtomKeyEntry entry;
    entry.ref = refs[i];
    // Without a record the entry keeps its ref, and live and wrapped_key stay as AtomKeyEntry
    // initialises them.
    if (records[i]) {
      entry.live = 1;
      entry.wrapped_key = records[i]->wrapped_key;
    }
    entries.push_back(entry);
  }
  return entries;
}

Result<std::vector<AtomKeyEntry>, MemoryError> collect_key_rows(DatabaseCore& core,
                                                                std::span<const sql::Row> rows,
                                                                std::size_t slot_column,
                                                                std::size_t generation_column) {
  std::vector<AtomKeyRef> refs = ORV_TRY(refs_of_rows(rows, slot_column, generation_column));
  return read_atom_key_records(core, refs);
}

// The outer Result fails when the store read itself fails; errors of a single row or record go
// into that row's inner Result. Rows that decode are gathered first, so the store is still read in
// one request. With three rows and the middle one undecodable, slots holds those of rows 0 and 2
// and row_of_ref is {0, 2}, so record 1 is written to entry 2.
Result<std::vector<Result<AtomKeyEntry, MemoryError>>, MemoryError> read_key_entries_per_row(
    DatabaseCore& core, std::span<const sql::Row> rows, std::size_t slot_column,
    std::size_t generation_column) {
  using Entry = Result<AtomKeyEntry, MemoryError>;
  std::vector<Entry> entries;
  entries.reserve(rows.size());
  std::vector<AtomKeyRef> refs;
  std::vector<std::uint32_t> slots;
  std::vector<std::size_t> row_of_ref;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const sql::Row& row = rows[i];
    if (row.size() <= std::max(slot_column, generation_column))
      unreachable("key rows carry their slot and generation columns");
    // The lambda gives ORV_TRY a function of its own to return from, so a bad row yields an error
    // value instead of ending the whole read.
    Result<AtomKeyRef, MemoryError> ref = [&]() -> Result<AtomKeyRef, MemoryError> {
      const std::int64_t id = ORV_TRY(expect_integer(row[0]));
      return decode_atom_key_row(id, row[slot_column], row[generation_column]);
    }();
    if (!ref) {
      entries.emplace_back(std::unexpected(std::move(ref).error()));
      continue;
    }
    // A placeholder keeps entries in step with rows until the record is judged.
    entries.emplace_back(AtomKeyEntry{});
    refs.push_back(*ref);
    slots.push_back(ref->slot);
    row_of_ref.push_back(i);
  }
  if (slots.empty()) return entries;
  auto records = core.read_atom_slots_for_maintenance(slots);
  if (!records) return std::unexpected(key_store_failure(core, std::move(records).error()));
  if (records->size() != slots.size())
    unreachable("the atom key store answers one result per requested slot");
  for (std::size_t k = 0; k < slots.size(); ++k) {
    Entry& entry = entries[row_of_ref[k]];
    auto& record = (*records)[k];
    // Set before judging, so that an erased key's entry still tells which atom it is for.
    if (entry) entry->ref = refs[k];
    Result<bool, MemoryError> live = judge_record(core, record, refs[k]);
    if (!live) {
      // Replaces the placeholder, its ref included, and the loop goes on to the next record.
      entry = std::unexpected(std::move(live).error());
    } else if (*live) {
      entry->live = 1;
      entry->wrapped_key = record->wrapped_key;
    }
  }
  return entries;
}

// Gives the list form that the delete statements take as ids_text: 3, 5 and 8 become "3,5,8", a
// single id has no comma, and an empty span gives an empty string.
std::string join_ids(std::span<const std::int64_t> ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out += ',';
    fmt::format_to(std::back_inserter(out), "{}", ids[i]);
  }
  return out;
}

}  // namespace orvanta::mem
