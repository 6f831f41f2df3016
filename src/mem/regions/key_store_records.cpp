/*
 * Works out from committed rows whether a key store ever held keys, and uses the answer to allow
 * or forbid making a store file. One probe per store looks for a binding row; its negated answer
 * becomes the creation check, which is installed on the stores and also used for the cleanup at
 * open. Separately, a slot read is compared with the row that binds it, and a mismatch is worded
 * as either damage or the wrong store.
 */
#include "mem/regions/key_store_records.h"

#include <fmt/core.h>

#include <functional>
#include <string>
#include <utility>

#include "core/atom_store_access.h"
#include "core/database_core.h"
#include "core/region_store_access.h"
#include "mem/edges/reconcile.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"

namespace orvanta::mem {

using sql::session::Connection;

namespace {

using RecordedCheck = Result<bool, MemoryError> (*)(Connection&);

// A failure of the check as the store layer carries it.
StorageError as_storage_error(const MemoryError& error) {
  // Storage and I/O errors keep their own type across the layer; any other error survives only as
  // its message.
  if (const auto* storage = error.get_if<MemoryError::Storage>()) return storage->error;
  if (const auto* io = error.get_if<MemoryError::Io>()) return StorageError(io->error);
  return StorageError(IoError::custom(IoErrorKind::Other, error.message()));
}

// True means that a store may be made: a binding row turns the answer to false. Each call opens
// its own connection, so it reads the rows as they are then.
Result<bool, MemoryError> never_keyed(const std::shared_ptr<DatabaseCore>& core,
                                      RecordedCheck recorded) {
  Connection connection = ORV_TRY(open_connection(core));
  return !ORV_TRY(recorded(connection));
}

StoreCreationCheck creation_check(const std::shared_ptr<DatabaseCore>& core,
                                  RecordedCheck recorded) {
  // Only a weak reference is captured, so an installed check does not keep the core alive.
  return [weak = std::weak_ptr<DatabaseCore>(core), recorded]() -> Result<bool, StorageError> {
    std::shared_ptr<DatabaseCore> held = weak.lock();
    // With the core gone the rows cannot be asked, so the answer is no.
    if (!held) return false;
    Result<bool, MemoryError> answer = never_keyed(held, recorded);
    if (!answer) return std::unexpected(as_storage_error(answer.error()));
    return *answer;
  };
}

Result<bool, MemoryError> any_row(Connection& connection, const std::string& sql) {
  return !ORV_TRY(query_rows(connection, sql)).rows.empty();
}

}  // namespace

Result<bool, MemoryError> region_keys_recorded(Connection& connection) {
  return any_row(connection,
                 "SELECT id FROM memory_regions WHERE encrypted = 1 AND rsk_slot IS NOT NULL "
                 "AND rsk_gen > 0 LIMIT 1");
}

Result<bool, MemoryError> atom_keys_recorded(Connection& connection) {
  // Segment bindings count as well as atom rows: a database with no keyed atom row may still have
  // a segment key in the store. This single query runs before the one per table.
  if (ORV_TRY(any_row(connection,
                      "SELECT key FROM memory_meta WHERE key LIKE 'annseg_slot:%' LIMIT 1")))
    return true;
  for (const std::string& table : list_encrypted_atom_tables(connection.tables())) {
    const std::string bound = fmt::format(
        "SELECT id FROM {} WHERE key_slot IS NOT NULL AND key_gen > 0 LIMIT 1", table);
    if (ORV_TRY(any_row(connection, bound))) return true;
  }
  return false;
}

Result<BoundSlot, StorageError> judge_bound_slot(const SlotReadResult& read, std::uint64_t owner,
                                                 std::uint64_t generation) {
  if (!read) {
    // A slot past the end is still evidence: a row at generation 3 binds a key that this file has
    // no record of.
    const auto* corrupt = read.error().get_if<StorageError::RegionStoreCorrupt>();
    if (corrupt != nullptr && corrupt->slot_out_of_bounds && generation != 0)
      return BoundSlot::NotThisStore;
    return std::unexpected(read.error());
  }
  // Generation 0 is a Free slot's: a row there never bound a key.
  if (generation == 0 || read->generation > generation) return BoundSlot::Erased;
  // For a row at generation 3, a slot at 4 was already judged Erased above. A Live slot at 3 with
  // the same owner is Keyed; a slot at 2, or at 3 under another owner, falls through to
  // NotThisStore.
  if (read->generation == generation && read->state == SlotState::Live && read->owner == owner)
    return BoundSlot::Keyed;
  return BoundSlot::NotThisStore;
}

MemoryError store_behind_rows(std::string_view store_label, const std::string& path,
                              std::string_view slot_label, std::uint32_t slot,
                              const SlotReadResult& read, std::string_view what,
                              std::uint64_t generation) {
  // The error may be read only when the slot read failed; a successful read leaves this null.
  const auto* corrupt =
      read ? nullptr : read.error().get_if<StorageError::RegionStoreCorrupt>();
  // A copy that fails its check is damage, not an older store: its key may
  // have been the one the row binds.
  if ((read && read->other_copy_damaged) || (corrupt != nullptr && !corrupt->slot_out_of_bounds)) {
    return MemoryError(StorageError(StorageError::RegionStoreCorrupt{
        fmt::format("{} {} of the {} '{}' is damaged: {} of its record fails its check, and {} "
                    "is bound to it at generation {}; put back an undamaged copy of the store",
                    slot_label, slot, store_label, path, read ? "a copy" : "every copy", what,
                    generation),
        false}));
  }
  // Stands when there was no read. Free is tested before the generations, so an unused slot is not
  // described as an earlier one. A Live slot at 2 against a row at 5 reads "is at generation 2,
  // before 5".
  std::string found = "lies past its end";
  if (read && read->state == SlotState::Free)
    found = "was never written";
  else if (read && read->generation == generation)
    found = fmt::format("holds another key at generation {}", generation);
  else if (read)
    found = fmt::format("is at generation {}, before {}", read->generation, generation);
  // Damage has returned above, so a RegionStoreCorrupt read that gets here is an out-of-bounds
  // one, and the failed read sets the flag.
  return MemoryError(StorageError(StorageError::RegionStoreCorrupt{
      fmt::format("{} {} of the {} '{}' {}, but {} is bound to it: the store is not the one that "
                  "holds this database's keys (an older copy, or one made after them); put back "
                  "the matching store",
                  slot_label, slot, store_label, path, found, what),
      !read}));
}

void install_key_store_creation_checks(const std::shared_ptr<DatabaseCore>& core) {
  // Each store must get its own probe: where rows bind region keys but no atom keys, only the atom
  // store may be made anew.
  core->region_store().set_creation_check(creation_check(core, region_keys_recorded));
  core->atom_store().set_creation_check(creation_check(core, atom_keys_recorded));
}

Result<void, MemoryError> discard_unfinished_key_stores(const std::shared_ptr<DatabaseCore>& core) {
  if (!core->region_store_keys()) return {};
  const std::pair<const std::string*, RecordedCheck> stores[] = {
      {&core->region_store().path(), region_keys_recorded},
      {&core->atom_store().path(), atom_keys_recorded}};
  for (const auto& [path, recorded] : stores) {
    // The check is built afresh here, so this step does not depend on the installed ones. A
    // failure on the region store returns before the atom store is looked at.
    Result<bool, StorageError> discarded =
        discard_unfinished_store(*path, creation_check(core, recorded));
    if (!discarded) return std::unexpected(MemoryError(std::move(discarded).error()));
  }
  return {};
}

}  // namespace orvanta::mem
