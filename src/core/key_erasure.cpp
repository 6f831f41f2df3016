/*
 * Looks for holders, destroys keys in the store, then tells the listeners, in that order for
 * regions and atoms alike. What a listener returns is not released on the spot: it travels as
 * DeferredValue objects through hand_over() into the caller's ListenerContext, so their
 * destructors run when that list is released. erase_notifications() goes one step further and
 * packs the atom listener calls themselves into such objects.
 */
#include "core/key_erasure.h"

#include <iterator>

#include "core/atom_store_access.h"
#include "core/region_store_access.h"

namespace orvanta {
namespace {

// Appends by moving, so ownership passes to the context and no value is released here. An empty
// batch returns before the list is borrowed.
void hand_over(ListenerContext& context, std::vector<DeferredValue> values) {
  if (values.empty()) return;
  DeferredList::Borrow borrowed = context.deferred.borrow();
  std::vector<DeferredValue>& list = borrowed.values();
  list.insert(list.end(), std::make_move_iterator(values.begin()),
              std::make_move_iterator(values.end()));
}

// A notification held back until its holder has left its locks. The
// listener is held weakly: an engine dropped meanwhile is skipped.
class DeferredAtomNotice final : public Deferred {
 public:
  DeferredAtomNotice(std::weak_ptr<AtomListener> listener, std::vector<std::uint64_t> atom_ids)
      : listener_(std::move(listener)), atom_ids_(std::move(atom_ids)) {}
  // The destructor is the delivery: destroying the object makes the call. lock() yields an owning
  // pointer, which keeps the listener alive until atoms_changed() has returned and its values are
  // gone.
  ~DeferredAtomNotice() override {
    if (std::shared_ptr<AtomListener> listener = listener_.lock()) {
      // What the listener hands back is released here too, still outside
      // every lock of the caller.
      std::vector<DeferredValue> returned = listener->atoms_changed(atom_ids_);
    }
  }

 private:
  std::weak_ptr<AtomListener> listener_;
  std::vector<std::uint64_t> atom_ids_;
};

}  // namespace

AtomUseGuard KeyErasure::acquire_atom_uses(std::shared_ptr<const void> keep_alive,
                                           std::span<const std::uint64_t> atom_ids) {
  // The guard gets its own copy of the ids, so the caller's span may end before it.
  return AtomUseGuard(std::move(keep_alive), atom_uses_,
                      std::vector<std::uint64_t>(atom_ids.begin(), atom_ids.end()));
}

Result<void, StorageError> KeyErasure::atoms_in_use(std::span<const std::uint64_t> atom_ids) const {
  if (std::optional<std::uint64_t> held = atom_uses_.first_in_use(atom_ids))
    return std::unexpected(StorageError::AtomInUse{*held});
  return {};
}

std::vector<DeferredValue> KeyErasure::notify_region_listeners(std::uint64_t region_id) {
  std::vector<DeferredValue> values;
  for (const std::shared_ptr<RegionListener>& listener : region_listeners_.live()) {
    // A null return is left out, so the result can be shorter than the listener list.
    if (DeferredValue value = listener->region_changed(region_id))
      values.push_back(std::move(value));
  }
  return values;
}

std::vector<DeferredValue> KeyErasure::notify_atom_listeners(
    std::span<const std::uint64_t> atom_ids) {
  std::vector<DeferredValue> values;
  for (const std::shared_ptr<AtomListener>& listener : atom_listeners_.live()) {
    std::vector<DeferredValue> returned = listener->atoms_changed(atom_ids);
    values.insert(values.end(), std::make_move_iterator(returned.begin()),
                  std::make_move_iterator(returned.end()));
  }
  return values;
}

// No listener is called here. Each notice owns a copy of the ids, since it may run after the span
// is gone.
std::vector<DeferredValue> KeyErasure::erase_notifications(
    std::span<const std::uint64_t> atom_ids) {
  std::vector<DeferredValue> calls;
  for (const std::shared_ptr<AtomListener>& listener : atom_listeners_.live()) {
    calls.push_back(std::make_unique<DeferredAtomNotice>(
        listener, std::vector<std::uint64_t>(atom_ids.begin(), atom_ids.end())));
  }
  return calls;
}

Result<void, StorageError> KeyErasure::erase_region_slot(ListenerContext& context,
                                                         RegionStoreAccess& store,
                                                         std::uint32_t slot,
                                                         std::uint64_t region_id,
                                                         std::uint64_t generation) {
  if (region_uses_.contains(region_id))
    return std::unexpected(StorageError::RegionInUse{region_id});
  // Kept as a result instead of being unwrapped with ORV_TRY, which would return on failure and
  // skip the notification below.
  Result<void, StorageError> erased = store.erase_slot(slot, region_id, generation, key_lifecycle_);
  // Also after a failure: the memory engine drops what it cached for the region.
  hand_over(context, notify_region_listeners(region_id));
  return erased;
}

Result<std::vector<SlotErasure>, StorageError> KeyErasure::erase_atom_slots(
    ListenerContext& context, AtomStoreAccess& store, std::span<const AtomSlotRef> items) {
  if (items.empty()) return std::vector<SlotErasure>{};
  std::vector<std::uint64_t> atom_ids;
  atom_ids.reserve(items.size());
  for (const AtomSlotRef& item : items) atom_ids.push_back(item.atom_id);
  // One held atom refuses the whole batch before the store is touched: with items 4, 7, 9 and both
  // 7 and 9 in use, the answer is AtomInUse{7} and 4 keeps its key.
  if (std::optional<std::uint64_t> held = atom_uses_.first_in_use(atom_ids))
    return std::unexpected(StorageError::AtomInUse{*held});
  Result<std::vector<SlotErasure>, StorageError> erased = store.erase_slots(items, key_lifecycle_);
  // Every atom of the call, skipped ones included, also after a failure.
  hand_over(context, notify_atom_listeners(atom_ids));
  return erased;
}

}  // namespace orvanta
