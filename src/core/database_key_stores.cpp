// The engine's face of its region and atom key stores, of key use tracking
// and of crypto-erasure. The store operations go to the two lazily opened
// stores; use tracking and erasure go to the engine's one KeyErasure, with
// the engine's own stores, so that one key-lifecycle counter is raised by
// every erasure of this database.
#include <utility>

#include "core/atom_store_access.h"
#include "core/database_core.h"
#include "core/key_erasure.h"
#include "core/region_store_access.h"

namespace orvanta {

Result<RegionSlotReservation, StorageError> DatabaseCore::reserve_region_slot(
    std::uint64_t region_id, const WrappedKey& wrapped_key) {
  // No test for region keys is made here or in the other forwarders: the store object is
  // dereferenced either way, and the refusal comes back from it as an ordinary error.
  return region_store_->reserve_region_slot(region_id, wrapped_key);
}

Result<KeySlotRecord, StorageError> DatabaseCore::read_region_slot(std::uint32_t slot) {
  return region_store_->read_region_slot(slot);
}

// SlotReadResult has to name the type the header spells out, Result<KeySlotRecord, StorageError>,
// or this would not match its declaration. Callers check two levels: for slots {3, 9} with a bad
// record in 9, the call itself succeeds and only the entry for 9 holds an error.
Result<std::vector<SlotReadResult>, StorageError> DatabaseCore::read_region_slots(
    std::span<const std::uint32_t> slots) {
  return region_store_->read_region_slots(slots);
}

Result<std::vector<RegionSlotEntry>, StorageError> DatabaseCore::region_slots() {
  return region_store_->region_slots();
}

Result<SecretKey32, StorageError> DatabaseCore::unwrap_region_key(
    std::span<const std::uint8_t, kWrappedKeySize> wrapped_key) const {
  // Allowed in a const method because a const unique_ptr does not make the store it points to
  // const.
  return region_store_->unwrap_region_key(wrapped_key);
}

Result<AtomSlotReservation, StorageError> DatabaseCore::store_atom_key(
    std::uint64_t owner, const WrappedKey& wrapped_key) {
  return atom_store_->store_atom_key(owner, wrapped_key);
}

// For slots {3, 9} with a bad record in 9, the caller gets the error and no record for 3;
// read_atom_slots_for_maintenance keeps the good one.
Result<std::vector<KeySlotRecord>, StorageError> DatabaseCore::read_atom_slots(
    std::span<const std::uint32_t> slots) {
  return atom_store_->read_atom_slots(slots);
}

Result<std::vector<SlotReadResult>, StorageError> DatabaseCore::read_atom_slots_for_maintenance(
    std::span<const std::uint32_t> slots) {
  return atom_store_->read_atom_slots_for_maintenance(slots);
}

// No guard gives this use back, unlike acquire_atom_uses: a path that skips release_region_use
// leaves the region in use, and erase_region_slot goes on refusing it with RegionInUse.
void DatabaseCore::acquire_region_use(std::uint64_t region_id) {
  key_erasure_->acquire_region_use(region_id);
}

void DatabaseCore::release_region_use(std::uint64_t region_id) {
  key_erasure_->release_region_use(region_id);
}

// The answer can be out of date once returned, since no lock stays held for the caller.
bool DatabaseCore::region_in_use(std::uint64_t region_id) const {
  return key_erasure_->region_in_use(region_id);
}

AtomUseGuard DatabaseCore::acquire_atom_uses(std::span<const std::uint64_t> atom_ids) {
  // shared_from_this() needs a shared_ptr that already owns the engine, as after assemble();
  // called from the constructor or destructor it throws std::bad_weak_ptr.
  return key_erasure_->acquire_atom_uses(shared_from_this(), atom_ids);
}

Result<void, StorageError> DatabaseCore::atoms_in_use(
    std::span<const std::uint64_t> atom_ids) const {
  return key_erasure_->atoms_in_use(atom_ids);
}

std::vector<std::uint64_t> DatabaseCore::atom_uses_snapshot() const {
  return key_erasure_->atom_uses_snapshot();
}

// The caller must keep its own shared_ptr: a listener passed as a temporary expires at once and is
// never told anything.
void DatabaseCore::add_region_listener(const std::shared_ptr<RegionListener>& listener) {
  key_erasure_->add_region_listener(listener);
}

void DatabaseCore::add_atom_listener(const std::shared_ptr<AtomListener>& listener) {
  key_erasure_->add_atom_listener(listener);
}

std::vector<DeferredValue> DatabaseCore::notify_region_listeners(std::uint64_t region_id) {
  return key_erasure_->notify_region_listeners(region_id);
}

std::vector<DeferredValue> DatabaseCore::notify_atom_listeners(
    std::span<const std::uint64_t> atom_ids) {
  return key_erasure_->notify_atom_listeners(atom_ids);
}

std::vector<DeferredValue> DatabaseCore::erase_notifications(
    std::span<const std::uint64_t> atom_ids) {
  return key_erasure_->erase_notifications(atom_ids);
}

Result<void, StorageError> DatabaseCore::erase_region_slot(ListenerContext& context,
                                                           std::uint32_t slot,
                                                           std::uint64_t region_id,
                                                           std::uint64_t generation) {
  return key_erasure_->erase_region_slot(context, *region_store_, slot, region_id, generation);
}

Result<std::vector<SlotErasure>, StorageError> DatabaseCore::erase_atom_slots(
    ListenerContext& context, std::span<const AtomSlotRef> items) {
  return key_erasure_->erase_atom_slots(context, *atom_store_, items);
}

// Defined here because the header only forward-declares KeyErasure.
std::uint64_t DatabaseCore::key_lifecycle() const noexcept { return key_erasure_->key_lifecycle(); }

// The counter belongs to the engine's KeyErasure, so the reference must not outlive the engine.
// With raises from 4 to 5 before a step and to 6 after it, a cache recorded at 5, in the middle of
// the erasure, still fails the comparison afterwards.
std::atomic<std::uint64_t>& DatabaseCore::key_lifecycle_counter() noexcept {
  return key_erasure_->key_lifecycle_counter();
}

}  // namespace orvanta
