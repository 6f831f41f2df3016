#include "core/atom_store_access.h"

namespace orvanta {
namespace {

std::optional<SecretKey32> mac_key_of(const std::optional<KeyMaterial64>& keys) {
  if (!keys) return std::nullopt;
  return keys->mac_key;
}

}  // namespace

AtomStoreAccess::AtomStoreAccess(std::string store_path, std::uint64_t binding,
                                 const std::optional<KeyMaterial64>& keys)
    : path_(std::move(store_path)), binding_(binding), mac_key_(mac_key_of(keys)) {}

Result<AtomKeyStore*, StorageError> AtomStoreAccess::open_locked(bool create) {
  if (!mac_key_) return std::unexpected(StorageError::RegionKeysDisabled{});
  if (!store_) {
    // A failed open keeps nothing; the next operation tries again.
    store_.emplace(ORV_TRY(AtomKeyStore::open(path_, binding_, mac_key_->span(), create)));
  }
  return &*store_;
}

Result<LockedAtomStore, StorageError> AtomStoreAccess::lock_store(bool create) {
  std::unique_lock<std::mutex> lock(mutex_);
  AtomKeyStore* store = ORV_TRY(open_locked(create));
  return LockedAtomStore(std::move(lock), *store);
}

Result<AtomSlotReservation, StorageError> AtomStoreAccess::store_atom_key(
    std::uint64_t owner, const WrappedKey& wrapped_key) {
  std::lock_guard<std::mutex> guard(mutex_);
  AtomKeyStore* store = ORV_TRY(open_locked(true));
  return store->store_key(owner, wrapped_key);
}

Result<std::vector<SlotReadResult>, StorageError> AtomStoreAccess::read_locked(
    std::span<const std::uint32_t> slots) {
  if (!mac_key_) return std::unexpected(StorageError::RegionKeysDisabled{});
  if (store_) return store_->read_slots(read_file_, slots);
  return AtomKeyStore::read_slots_unopened(read_file_, path_, binding_, mac_key_->span(), slots);
}

Result<std::vector<KeySlotRecord>, StorageError> AtomStoreAccess::read_atom_slots(
    std::span<const std::uint32_t> slots) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<SlotReadResult> results = ORV_TRY(read_locked(slots));
  std::vector<KeySlotRecord> records;
  records.reserve(results.size());
  for (SlotReadResult& result : results) records.push_back(ORV_TRY(std::move(result)));
  return records;
}

Result<std::vector<SlotReadResult>, StorageError> AtomStoreAccess::read_atom_slots_for_maintenance(
    std::span<const std::uint32_t> slots) {
  if (slots.empty()) return std::vector<SlotReadResult>{};
  std::lock_guard<std::mutex> guard(mutex_);
  return read_locked(slots);
}

Result<void, StorageError> AtomStoreAccess::scrub() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (store_) return store_->scrub();
  ORV_CHECK(open_locked(false));
  return {};
}

Result<std::vector<LiveAtomSlot>, StorageError> AtomStoreAccess::live_slots() {
  if (!mac_key_) return std::unexpected(StorageError::RegionKeysDisabled{});
  std::lock_guard<std::mutex> guard(mutex_);
  if (store_) return store_->live_slots();
  return AtomKeyStore::live_slots_unopened(path_, binding_, mac_key_->span());
}

Result<std::vector<SlotErasure>, StorageError> AtomStoreAccess::erase_slots(
    std::span<const AtomSlotRef> items, std::atomic<std::uint64_t>& key_lifecycle) {
  std::lock_guard<std::mutex> guard(mutex_);
  AtomKeyStore* store = ORV_TRY(open_locked(false));
  key_lifecycle.fetch_add(1);
  Result<std::vector<SlotErasure>, StorageError> erased = store->tombstone_batch(items);
  key_lifecycle.fetch_add(1);
  return erased;
}

}  // namespace orvanta
