// The engine's side of the atom key store: the lazily opened store behind the
// atom-store mutex (distinct from the region-store mutex), and the operations
// the memory engine calls to store, read and erase atom keys. DatabaseCore
// owns one and forwards to it.
//
// Layer: core. Every operation holds the mutex from the lazy open to its last
// write, including the release after a failed store. The mutex is never held
// with the region-store mutex, a use-map lock or a listener lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/process_id.h"
#include "common/result.h"
#include "common/storage_error.h"
#include "core/file_identity.h"
#include "core/atom_store.h"
#include "crypto/secret_key.h"

namespace orvanta {

class AtomStoreAccess;

// The open atom store with its mutex held, for the memory engine's direct
// use of the store's primitives (batch insert, segment retirement, start-up
// reconciliation). Release it before taking any other engine lock; its
// release notes the file as the holder's writes left it (file_epoch).
class LockedAtomStore {
 public:
  LockedAtomStore(std::unique_lock<std::mutex> lock, AtomKeyStore& store, AtomStoreAccess& access)
      : lock_(std::move(lock)), store_(&store), access_(&access) {}
  LockedAtomStore(LockedAtomStore&& other) noexcept
      : lock_(std::move(other.lock_)), store_(other.store_), access_(other.access_) {
    other.access_ = nullptr;
  }
  LockedAtomStore& operator=(LockedAtomStore&&) = delete;
  ~LockedAtomStore();
  AtomKeyStore& operator*() const noexcept { return *store_; }
  AtomKeyStore* operator->() const noexcept { return store_; }

 private:
  std::unique_lock<std::mutex> lock_;
  AtomKeyStore* store_;
  AtomStoreAccess* access_;  // none once moved from
};

class AtomStoreAccess {
 public:
  // `store_path`: the side file (atom_store_path of the key file). `keys`:
  // the region key-store pair, present only when the database was opened with
  // region keys (only its MAC key is used here); without it every operation
  // fails with RegionKeysDisabled. `owner_process`: the opener's process (by
  // default the caller's); every operation that reaches the file refuses
  // with ForkedProcess in any other.
  AtomStoreAccess(std::string store_path, std::uint64_t binding,
                  const std::optional<KeyMaterial64>& keys,
                  std::int64_t owner_process = current_process_id());
  AtomStoreAccess(const AtomStoreAccess&) = delete;
  AtomStoreAccess& operator=(const AtomStoreAccess&) = delete;

  // The check asked before a missing store is made (see StoreCreationCheck);
  // without one a missing store is always made.
  void set_creation_check(StoreCreationCheck check);

  // Creates the store if needed and the creation check allows, and keeps
  // `wrapped_key` Live for `owner`. A missing store that may not be made is
  // the not-found "atom key store '<path>' is missing".
  Result<AtomSlotReservation, StorageError> store_atom_key(std::uint64_t owner,
                                                           const WrappedKey& wrapped_key);
  // The records of the listed slots in order; the first slot error fails the call.
  Result<std::vector<KeySlotRecord>, StorageError> read_atom_slots(
      std::span<const std::uint32_t> slots);
  // One result per slot; fails only when the file or its header cannot be
  // read. An empty list is answered without the mutex.
  Result<std::vector<SlotReadResult>, StorageError> read_atom_slots_for_maintenance(
      std::span<const std::uint32_t> slots);

  // The start-up scrub under the mutex: a store opened now was scrubbed by
  // its open; an open one is scrubbed again (AtomKeyStore::scrub).
  Result<void, StorageError> scrub();
  // Every Live slot in ascending slot order, read under the mutex; from the
  // file directly (header copies checked) when the store is not open, and
  // none when that file does not exist.
  Result<std::vector<LiveAtomSlot>, StorageError> live_slots();

  // The store step of a batch erasure: opens the store without creating it
  // and tombstones the batch, raising `key_lifecycle` once before and once
  // after when the store could be opened.
  Result<std::vector<SlotErasure>, StorageError> erase_slots(
      std::span<const AtomSlotRef> items, std::atomic<std::uint64_t>& key_lifecycle);

  // The open store under its mutex, opened (and with `create`, created as
  // store_atom_key does) now if needed.
  Result<LockedAtomStore, StorageError> lock_store(bool create);
  // The atom-store lock, for callers that copy the store file.
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }
  const std::string& path() const noexcept { return path_; }

  // A number that moves whenever the store file is found other than this
  // engine's own writes left it: gone, replaced, or written by anyone else.
  // Within one open engine only an erasure ends a Live record, and erasures
  // raise the key-lifecycle counter: while that counter and this number stay
  // put, a slot read Live is still Live, so what was tallied from its
  // liveness may be kept.
  std::uint64_t file_epoch();

 private:
  friend class LockedAtomStore;

  // Under the mutex: before a write, a file other than the one last noted
  // moves the epoch; after it, the file is noted as this write left it.
  void note_outside_writes_locked();
  void note_own_write_locked();
  // Before a write to a store that was open before this call: a file other
  // than the one this engine's writes left must still hold what they left
  // (AtomKeyStore::check_unchanged), else nothing is written. `what` says
  // what a missing file stops.
  Result<void, StorageError> check_before_write_locked(std::string_view what);
  Result<AtomKeyStore*, StorageError> open_locked(bool create);
  Result<std::vector<SlotReadResult>, StorageError> read_locked(
      std::span<const std::uint32_t> slots);

  const std::string path_;
  const std::uint64_t binding_;               // file_id of the database
  const std::int64_t owner_process_;          // current_process_id() of the opener
  const std::optional<SecretKey32> mac_key_;  // store MAC key; wiped when the engine goes
  std::mutex mutex_;
  std::optional<AtomKeyStore> store_;  // absent until first needed
  StoreCreationCheck creation_check_;  // under mutex_
  KeptReadFile read_file_;             // the slot reads' descriptor; under mutex_
  FileIdentity noted_;               // the file as last seen or left by a write
  FileIdentity written_;             // the file as this engine's writes (or a check) left it
  bool refused_ = false;             // the last check refused the file now there
  std::uint64_t file_epoch_ = 0;
};

}  // namespace orvanta
