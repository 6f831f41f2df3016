// The engine's side of the region key store: the lazily opened store behind
// the region-store mutex, the region wrap key, and the operations the memory
// engine calls to reserve, read, list and unwrap region keys. DatabaseCore
// owns one and forwards to it.
//
// Layer: core. Every operation except unwrap_region_key holds the mutex from
// before the lazy open to its last read or write, so two reservations never
// race for a slot. The mutex is never held with a use-map or listener lock.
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
#include "core/region_store.h"
#include "crypto/secret_key.h"

namespace orvanta {

class RegionStoreAccess {
 public:
  // `store_path`: the side file (region_store_path of the key file). `keys`:
  // the region key-store pair (wrap key, store MAC key), present only when the
  // database was opened with region keys; without it every operation that
  // needs the store fails with RegionKeysDisabled. `owner_process`: the
  // opener's process (by default the caller's); every operation that reaches
  // the file refuses with ForkedProcess in any other.
  RegionStoreAccess(std::string store_path, std::uint64_t binding,
                    std::optional<KeyMaterial64> keys,
                    std::int64_t owner_process = current_process_id());
  RegionStoreAccess(const RegionStoreAccess&) = delete;
  RegionStoreAccess& operator=(const RegionStoreAccess&) = delete;

  // The check asked before a missing store is made (see StoreCreationCheck);
  // without one a missing store is always made.
  void set_creation_check(StoreCreationCheck check);

  // Opens the store, or creates it when the creation check allows, and makes
  // a slot Live for `region_id`. A missing store that may not be made is the
  // not-found "region key store '<path>' is missing".
  Result<RegionSlotReservation, StorageError> reserve_region_slot(std::uint64_t region_id,
                                                                  const WrappedKey& wrapped_key);
  // The current record of one slot, whatever its state.
  Result<KeySlotRecord, StorageError> read_region_slot(std::uint32_t slot);
  // One result per slot; fails as a whole only when the file or its header
  // cannot be read. An empty list is answered without the mutex.
  Result<std::vector<SlotReadResult>, StorageError> read_region_slots(
      std::span<const std::uint32_t> slots);
  // Every Live slot; never creates the file.
  Result<std::vector<RegionSlotEntry>, StorageError> region_slots();
  // The region key behind a wrapped key. Takes no lock and reads no file.
  Result<SecretKey32, StorageError> unwrap_region_key(
      std::span<const std::uint8_t, kWrappedKeySize> wrapped_key) const;

  // The store step of a region-key erasure: opens the store without creating
  // it and tombstones the slot, raising `key_lifecycle` once before and once
  // after when the store could be opened.
  Result<void, StorageError> erase_slot(std::uint32_t slot, std::uint64_t region_id,
                                        std::uint64_t generation,
                                        std::atomic<std::uint64_t>& key_lifecycle);

  // The region-store lock, for callers that copy the store file.
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }
  const std::string& path() const noexcept { return path_; }

 private:
  // With the mutex held: the open store, opened now if needed.
  Result<RegionKeyStore*, StorageError> open_locked(bool create);

  const std::string path_;
  const std::uint64_t binding_;              // file_id of the database
  const std::int64_t owner_process_;         // current_process_id() of the opener
  const std::optional<KeyMaterial64> keys_;  // wiped when the engine goes
  std::mutex mutex_;
  std::optional<RegionKeyStore> store_;  // absent until first needed
  StoreCreationCheck creation_check_;    // under mutex_
  KeptReadFile read_file_;               // the slot reads' descriptor; under mutex_
};

}  // namespace orvanta
