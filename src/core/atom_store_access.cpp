/*
 * Runs the atom key operations under one mutex and keeps track of whether the store file is still
 * as this engine left it. A writing call checks the process, compares the file's identity with the
 * last noted one, opens the store if needed, does its work and notes the identity again before the
 * mutex is released. Two identities are kept: `noted_` drives the epoch, while `written_` decides
 * whether a write needs a full check first. Reads skip both and work on a closed store without
 * opening it.
 */
#include "core/atom_store_access.h"

#include "core/key_slot_file_io.h"
#include "core/owner_process.h"

namespace orvanta {
namespace {

constexpr std::string_view kNoAtomStored = "no encrypted atom can be stored";

// An empty result is how missing region keys show later: open_locked, read_locked and live_slots
// test `mac_key_` and answer RegionKeysDisabled.
std::optional<SecretKey32> mac_key_of(const std::optional<KeyMaterial64>& keys) {
  if (!keys) return std::nullopt;
  return keys->mac_key;
}

}  // namespace

AtomStoreAccess::AtomStoreAccess(std::string store_path, std::uint64_t binding,
                                 const std::optional<KeyMaterial64>& keys,
                                 std::int64_t owner_process)
    : path_(std::move(store_path)),
      binding_(binding),
      owner_process_(owner_process),
      mac_key_(mac_key_of(keys)) {}

Result<AtomKeyStore*, StorageError> AtomStoreAccess::open_locked(bool create) {
  if (!mac_key_) return std::unexpected(StorageError::RegionKeysDisabled{});
  if (!store_) {
    // A failed open keeps nothing; the next operation tries again.
    // A store that held keys this database still binds is never made anew.
    if (create && !ORV_TRY(creation_allowed(path_, creation_check_)))
      return std::unexpected(missing_store_refusal("atom key store", path_, kNoAtomStored));
    // ORV_TRY returns before emplace when the open fails, so `store_` stays empty.
    store_.emplace(ORV_TRY(AtomKeyStore::open(path_, binding_, mac_key_->span(), create)));
  }
  return &*store_;
}

void AtomStoreAccess::set_creation_check(StoreCreationCheck check) {
  std::lock_guard<std::mutex> guard(mutex_);
  creation_check_ = std::move(check);
}

// The body runs before the members are destroyed, so `lock_` still holds the mutex while the file
// is noted. A moved-from object has a null `access_` and notes nothing.
LockedAtomStore::~LockedAtomStore() {
  if (access_ != nullptr) access_->note_own_write_locked();
}

// Each change counts once: with the epoch at 3, a replaced file makes it 4, and a second call
// finds the new identity already noted and leaves it at 4.
void AtomStoreAccess::note_outside_writes_locked() {
  const FileIdentity now = file_identity(path_);
  if (now == noted_) return;
  noted_ = now;
  ++file_epoch_;
}

void AtomStoreAccess::note_own_write_locked() {
  noted_ = file_identity(path_);
  // A refused file is never taken for the one this engine wrote.
  if (!refused_) written_ = noted_;
}

Result<void, StorageError> AtomStoreAccess::check_before_write_locked(std::string_view what) {
  refused_ = false;
  if (!store_) return {};
  const FileIdentity now = file_identity(path_);
  if (now == written_) return {};
  // Set before the checks so that each early return leaves it true. note_own_write_locked then
  // keeps the old `written_`, and the next write is checked again instead of accepting the refused
  // file.
  refused_ = true;
  if (!now.present) return std::unexpected(missing_store_refusal("atom key store", path_, what));
  ORV_CHECK(store_->check_unchanged());
  refused_ = false;
  // The content matched, so the new identity is adopted and the next write skips the whole-file
  // read.
  written_ = now;
  return {};
}

std::uint64_t AtomStoreAccess::file_epoch() {
  std::lock_guard<std::mutex> guard(mutex_);
  note_outside_writes_locked();
  return file_epoch_;
}

Result<LockedAtomStore, StorageError> AtomStoreAccess::lock_store(bool create) {
  std::unique_lock<std::mutex> lock(mutex_);
  ORV_CHECK(check_owner_process(owner_process_));
  note_outside_writes_locked();
  if (Result<void, StorageError> checked = check_before_write_locked(kNoAtomStored); !checked)
    return std::unexpected(std::move(checked).error());
  Result<AtomKeyStore*, StorageError> store = open_locked(create);
  if (!store) {
    // A failed open may already have created or changed the file; noting it keeps that from
    // counting as an outside write.
    note_own_write_locked();
    return std::unexpected(std::move(store).error());
  }
  return LockedAtomStore(std::move(lock), **store, *this);
}

Result<AtomSlotReservation, StorageError> AtomStoreAccess::store_atom_key(
    std::uint64_t owner, const WrappedKey& wrapped_key) {
  std::lock_guard<std::mutex> guard(mutex_);
  ORV_CHECK(check_owner_process(owner_process_));
  note_outside_writes_locked();
  // The lambda confines the early returns of ORV_CHECK and ORV_TRY, so the file is noted below on
  // failure too.
  Result<AtomSlotReservation, StorageError> stored = [&]() -> Result<AtomSlotReservation, StorageError> {
    ORV_CHECK(check_before_write_locked(kNoAtomStored));
    AtomKeyStore* store = ORV_TRY(open_locked(true));
    return store->store_key(owner, wrapped_key);
  }();
  note_own_write_locked();
  if (!stored) return std::unexpected(unwritable_store(kAtomSlotMessages, path_, stored.error()));
  return stored;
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
  ORV_CHECK(check_owner_process(owner_process_));
  std::vector<SlotReadResult> results = ORV_TRY(read_locked(slots));
  std::vector<KeySlotRecord> records;
  records.reserve(results.size());
  // The first failed slot ends the call and drops the records gathered so far.
  for (SlotReadResult& result : results) records.push_back(ORV_TRY(std::move(result)));
  return records;
}

Result<std::vector<SlotReadResult>, StorageError> AtomStoreAccess::read_atom_slots_for_maintenance(
    std::span<const std::uint32_t> slots) {
  if (slots.empty()) return std::vector<SlotReadResult>{};
  std::lock_guard<std::mutex> guard(mutex_);
  ORV_CHECK(check_owner_process(owner_process_));
  return read_locked(slots);
}

Result<void, StorageError> AtomStoreAccess::scrub() {
  std::lock_guard<std::mutex> guard(mutex_);
  ORV_CHECK(check_owner_process(owner_process_));
  note_outside_writes_locked();
  Result<void, StorageError> scrubbed = [&]() -> Result<void, StorageError> {
    // No second scrub follows open_locked, because opening already does that pass.
    if (store_) return store_->scrub();
    ORV_CHECK(open_locked(false));
    return {};
  }();
  note_own_write_locked();
  if (!scrubbed) return std::unexpected(unwritable_store(kAtomSlotMessages, path_, scrubbed.error()));
  return scrubbed;
}

Result<std::vector<LiveAtomSlot>, StorageError> AtomStoreAccess::live_slots() {
  if (!mac_key_) return std::unexpected(StorageError::RegionKeysDisabled{});
  std::lock_guard<std::mutex> guard(mutex_);
  ORV_CHECK(check_owner_process(owner_process_));
  if (store_) return store_->live_slots();
  return AtomKeyStore::live_slots_unopened(path_, binding_, mac_key_->span());
}

Result<std::vector<SlotErasure>, StorageError> AtomStoreAccess::erase_slots(
    std::span<const AtomSlotRef> items, std::atomic<std::uint64_t>& key_lifecycle) {
  std::lock_guard<std::mutex> guard(mutex_);
  ORV_CHECK(check_owner_process(owner_process_));
  note_outside_writes_locked();
  Result<void, StorageError> checked = check_before_write_locked("no atom key can be erased");
  if (!checked) return std::unexpected(std::move(checked).error());
  Result<AtomKeyStore*, StorageError> store = open_locked(false);
  if (!store) {
    note_own_write_locked();
    return std::unexpected(std::move(store).error());
  }
  // Raised on both sides of the erasure: from 6 it goes to 7 during the writes and 8 after. A
  // reader that sampled 6 or 7 sees a different number afterwards and can't keep a tally taken
  // meanwhile. The second raise also happens when the batch fails, since some keys may be gone by
  // then.
  key_lifecycle.fetch_add(1);
  Result<std::vector<SlotErasure>, StorageError> erased = (*store)->tombstone_batch(items);
  note_own_write_locked();
  key_lifecycle.fetch_add(1);
  if (!erased) return std::unexpected(unwritable_store(kAtomSlotMessages, path_, erased.error()));
  return erased;
}

}  // namespace orvanta
