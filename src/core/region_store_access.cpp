/*
 * Serves region key operations from one store object that is opened on first need and then kept in
 * store_. Operations that reach the file take mutex_, then check the owning process, and only then
 * look at the keys or the store. Reserving may create a missing file, while listing and erasing
 * open without creating. Slot reads go through read_file_ and do not open the store if it is still
 * closed. Unwrapping needs nothing but the keys, which are const after construction.
 */
#include "core/region_store_access.h"

#include "core/file_identity.h"
#include "core/owner_process.h"

namespace orvanta {
namespace {

constexpr std::string_view kNoRegionMade = "no encrypted region can be made";

}  // namespace

RegionStoreAccess::RegionStoreAccess(std::string store_path, std::uint64_t binding,
                                     std::optional<KeyMaterial64> keys,
                                     std::int64_t owner_process)
    : path_(std::move(store_path)),
      binding_(binding),
      owner_process_(owner_process),
      keys_(std::move(keys)) {}

// `create` matters only while store_ is empty; an open store is returned as it is. The pointer
// aims into store_, so callers use it within the same hold of mutex_.
Result<RegionKeyStore*, StorageError> RegionStoreAccess::open_locked(bool create) {
  if (!keys_) return std::unexpected(StorageError::RegionKeysDisabled{});
  if (!store_) {
    // A failed open keeps nothing; the next operation tries again.
    // A store that held keys this database still binds is never made anew.
    if (create && !ORV_TRY(creation_allowed(path_, creation_check_)))
      return std::unexpected(
          missing_store_refusal("region key store", path_, kNoRegionMade));
    store_.emplace(ORV_TRY(RegionKeyStore::open(path_, binding_, keys_->mac_key.span(), create)));
  }
  return &*store_;
}

// Takes effect only until the store is open, because open_locked asks the check on the way to its
// first successful open.
void RegionStoreAccess::set_creation_check(StoreCreationCheck check) {
  std::lock_guard<std::mutex> guard(mutex_);
  creation_check_ = std::move(check);
}

Result<RegionSlotReservation, StorageError> RegionStoreAccess::reserve_region_slot(
    std::uint64_t region_id, const WrappedKey& wrapped_key) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Checked ahead of the lazy open, so a refused process neither opens nor creates the file.
  ORV_CHECK(check_owner_process(owner_process_));
  RegionKeyStore* store = ORV_TRY(open_locked(true));
  Result<RegionSlotReservation, StorageError> reserved = store->reserve(region_id, wrapped_key);
  // Gone since it was opened: away, as a missing store at open is.
  const auto* io = reserved ? nullptr : reserved.error().get_if<StorageError::Io>();
  // Both conditions are needed: a not-found error while something is present at path_ keeps its
  // own text.
  if (io != nullptr && io->error.kind == IoErrorKind::NotFound && !file_identity(path_).present)
    return std::unexpected(missing_store_refusal("region key store", path_, kNoRegionMade));
  return reserved;
}

Result<KeySlotRecord, StorageError> RegionStoreAccess::read_region_slot(std::uint32_t slot) {
  std::lock_guard<std::mutex> guard(mutex_);
  ORV_CHECK(check_owner_process(owner_process_));
  if (!keys_) return std::unexpected(StorageError::RegionKeysDisabled{});
  // A batch of one, so the result list holds a single entry. A failure of the whole read leaves
  // through ORV_TRY, while front() carries the slot's own result.
  std::span<const std::uint32_t> one(&slot, 1);
  std::vector<SlotReadResult> results =
      store_ ? ORV_TRY(store_->read_slots(read_file_, one))
             : ORV_TRY(RegionKeyStore::read_slots_unopened(read_file_, path_, binding_,
                                                           keys_->mac_key.span(), one));
  return std::move(results.front());
}

Result<std::vector<SlotReadResult>, StorageError> RegionStoreAccess::read_region_slots(
    std::span<const std::uint32_t> slots) {
  // Returns before the process and key checks too, so an empty list succeeds even without region
  // keys.
  if (slots.empty()) return std::vector<SlotReadResult>{};
  std::lock_guard<std::mutex> guard(mutex_);
  ORV_CHECK(check_owner_process(owner_process_));
  if (!keys_) return std::unexpected(StorageError::RegionKeysDisabled{});
  if (store_) return store_->read_slots(read_file_, slots);
  return RegionKeyStore::read_slots_unopened(read_file_, path_, binding_, keys_->mac_key.span(),
                                             slots);
}

Result<std::vector<RegionSlotEntry>, StorageError> RegionStoreAccess::region_slots() {
  std::lock_guard<std::mutex> guard(mutex_);
  ORV_CHECK(check_owner_process(owner_process_));
  RegionKeyStore* store = ORV_TRY(open_locked(false));
  return store->live_slots();
}

Result<SecretKey32, StorageError> RegionStoreAccess::unwrap_region_key(
    std::span<const std::uint8_t, kWrappedKeySize> wrapped_key) const {
  if (!keys_) return std::unexpected(StorageError::RegionKeysDisabled{});
  return unwrap_key(keys_->encryption_key.span(), wrapped_key);
}

Result<void, StorageError> RegionStoreAccess::erase_slot(
    std::uint32_t slot, std::uint64_t region_id, std::uint64_t generation,
    std::atomic<std::uint64_t>& key_lifecycle) {
  std::lock_guard<std::mutex> guard(mutex_);
  ORV_CHECK(check_owner_process(owner_process_));
  RegionKeyStore* store = ORV_TRY(open_locked(false));
  // The two increments bracket the tombstone write, for example 4 to 5 before it and 6 after it.
  // The outcome is held in `erased` so that the second increment also happens when the write
  // fails. A failed open has already returned and leaves the counter alone.
  key_lifecycle.fetch_add(1);
  Result<void, StorageError> erased = store->tombstone_slot(slot, region_id, generation);
  key_lifecycle.fetch_add(1);
  return erased;
}

}  // namespace orvanta
