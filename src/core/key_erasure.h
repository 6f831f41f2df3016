// Crypto-erasure of region and atom keys with the bookkeeping around it: the
// region-use and atom-use maps, the two listener lists and the key-lifecycle
// counter. DatabaseCore owns one KeyErasure beside its two key stores and
// forwards the memory engine's calls to it.
//
// Layer: core. Lock discipline of an erasure, each lock released before the
// next is taken: the use map's mutex, the key store's mutex, the listener
// list's mutex; then the listener calls with no engine lock held; then the
// caller's deferred list. No two are ever held together, so listeners may
// re-enter the engine. The in-use check and the store step are not one
// critical section: callers that need them atomic hold a lock of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/result.h"
#include "common/storage_error.h"
#include "core/atom_store.h"
#include "core/erasure_listeners.h"
#include "core/use_tracking.h"

namespace orvanta {

class AtomStoreAccess;
class RegionStoreAccess;

class KeyErasure {
 public:
  KeyErasure() = default;
  KeyErasure(const KeyErasure&) = delete;
  KeyErasure& operator=(const KeyErasure&) = delete;

  // Region uses: the memory engine holds one for every region operation.
  void acquire_region_use(std::uint64_t region_id) { region_uses_.acquire(region_id); }
  void release_region_use(std::uint64_t region_id) { region_uses_.release(region_id); }
  bool region_in_use(std::uint64_t region_id) const { return region_uses_.contains(region_id); }

  // Holds every listed atom (at least one) until the guard goes; `keep_alive`
  // owns this object (the engine).
  AtomUseGuard acquire_atom_uses(std::shared_ptr<const void> keep_alive,
                                 std::span<const std::uint64_t> atom_ids);
  // AtomInUse with the first held id of the list, in list order.
  Result<void, StorageError> atoms_in_use(std::span<const std::uint64_t> atom_ids) const;
  std::vector<std::uint64_t> atom_uses_snapshot() const { return atom_uses_.snapshot(); }

  void add_region_listener(const std::shared_ptr<RegionListener>& listener) {
    region_listeners_.add(listener);
  }
  void add_atom_listener(const std::shared_ptr<AtomListener>& listener) {
    atom_listeners_.add(listener);
  }
  // The values returned by the live listeners, in list order.
  std::vector<DeferredValue> notify_region_listeners(std::uint64_t region_id);
  std::vector<DeferredValue> notify_atom_listeners(std::span<const std::uint64_t> atom_ids);
  // One deferred call per live atom listener: releasing it calls the
  // listener (if it still exists) with `atom_ids` and releases what it
  // returned.
  std::vector<DeferredValue> erase_notifications(std::span<const std::uint64_t> atom_ids);

  // Destroys one region key, refused with RegionInUse while the region has
  // users. Unless refused, the region listeners are told afterwards whatever
  // the store step returned, and their values land in `context`.
  Result<void, StorageError> erase_region_slot(ListenerContext& context, RegionStoreAccess& store,
                                               std::uint32_t slot, std::uint64_t region_id,
                                               std::uint64_t generation);
  // Destroys a batch of atom keys, refused with AtomInUse while any is held.
  // Unless refused (or empty), the atom listeners are told about every atom
  // of the batch afterwards, whatever the store step returned. Result: one
  // entry per destroyed key, in list order.
  Result<std::vector<SlotErasure>, StorageError> erase_atom_slots(
      ListenerContext& context, AtomStoreAccess& store, std::span<const AtomSlotRef> items);

  // Raised once before and once after every key-store step of an erasure; the
  // memory engine rebuilds caches of decrypted data recorded at another value.
  std::uint64_t key_lifecycle() const noexcept { return key_lifecycle_.load(); }
  std::atomic<std::uint64_t>& key_lifecycle_counter() noexcept { return key_lifecycle_; }

 private:
  UseCountMap region_uses_;
  UseCountMap atom_uses_;
  ListenerList<RegionListener> region_listeners_;
  ListenerList<AtomListener> atom_listeners_;
  std::atomic<std::uint64_t> key_lifecycle_{0};
};

}  // namespace orvanta
