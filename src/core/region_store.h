// The region key store: the key-slot file (key_slot_format.h, magic
// 0x52474E53) that keeps one wrapped 32-byte key per encrypted memory region.
// Tombstoning a slot destroys the wrapped key in both copies, which makes
// everything sealed under the region key unreadable: a cryptographic erasure.
//
// Layer: core. The store is rarely written (once per encrypted region created
// or erased), so it keeps nothing in memory but its slot count: reservation,
// tombstoning and listing read the whole file each time, and every record
// write is its own open, 512-byte write, full flush and close.
//
// Not thread-safe: the owner (RegionStoreAccess) serialises every call under
// the region-store mutex. Created in 64-slot steps, 66560 bytes at first.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/storage_error.h"
#include "core/key_slot_file_io.h"
#include "core/key_slot_format.h"
#include "crypto/secret_key.h"

namespace orvanta {

inline constexpr std::uint32_t kRegionStoreInitialSlots = 64;
inline constexpr std::uint32_t kRegionStoreGrowthSlots = 64;

// Where a reserved region key lives; recorded in the region's row.
struct RegionSlotReservation {
  std::uint32_t slot = 0;
  std::uint64_t generation = 0;
};

// One Live slot of a listing.
struct RegionSlotEntry {
  std::uint64_t region_id = 0;
  std::uint32_t slot = 0;
  std::uint64_t generation = 0;
};

class RegionKeyStore {
 public:
  // Opens the store at `path`. A missing file is created (64 blank slots)
  // when `create` is set and is the not-found error "region key store '<path>'
  // is missing" otherwise. Opening trims a file longer or shorter than its
  // header's slot count says (a torn growth) and scrubs the sibling of every
  // Tombstone; it fails when any slot has no valid copy.
  static Result<RegionKeyStore, StorageError> open(std::string path, std::uint64_t binding,
                                                   KeyView mac_key, bool create);

  const std::string& path() const noexcept { return path_; }
  std::uint32_t slot_count() const noexcept { return slot_count_; }

  // Takes the lowest Free or Tombstone slot below the binding-range cut-off,
  // growing the file by 64 slots when none is left, and makes it Live for
  // `region_id` at the next generation. A failure after a slot was taken
  // tombstones that slot again before the error is returned.
  Result<RegionSlotReservation, StorageError> reserve(std::uint64_t region_id,
                                                      const WrappedKey& wrapped_key);
  // Erases the key of `slot` if it is Live for `owner` at `generation`: both
  // copies become a Tombstone at generation + 1, the current copy first. A
  // slot already tombstoned after `generation` only has its sibling scrubbed.
  // Like reserve, refuses a file replaced under the engine before writing.
  Result<void, StorageError> tombstone_slot(std::uint32_t slot, std::uint64_t owner,
                                            std::uint64_t generation);
  // (owner, slot, generation) of every Live slot, in slot order.
  Result<std::vector<RegionSlotEntry>, StorageError> live_slots() const;
  // One result per slot, against the kept slot count.
  // Read through `file`, the caller's kept descriptor of this store's path.
  Result<std::vector<SlotReadResult>, StorageError> read_slots(
      KeptReadFile& file, std::span<const std::uint32_t> slots) const;
  // The same for a store that is not open in this engine: reads the header
  // copies first and never creates, trims or scrubs.
  static Result<std::vector<SlotReadResult>, StorageError> read_slots_unopened(
      KeptReadFile& file, const std::string& path, std::uint64_t binding, KeyView mac_key,
      std::span<const std::uint32_t> slots);

  // The current copy of `slot` within a whole-file image.
  Result<ChosenRecord, StorageError> verify_slot_record(const KeySlotImage& image,
                                                        std::uint32_t slot) const;
  // Makes the sibling of a slot whose current copy (`chosen_copy`) is a
  // Tombstone at `generation` a Tombstone too, unless it already is one in
  // `image`: removes an older Live copy that an interrupted erasure left.
  Result<void, StorageError> scrub_sibling(const KeySlotImage& image, std::uint32_t slot,
                                           std::uint64_t generation, unsigned chosen_copy);

 private:
  RegionKeyStore(std::string path, std::uint64_t binding, KeyView mac_key,
                 std::uint32_t slot_count);

  KeyView mac() const noexcept { return mac_key_.span(); }
  Result<KeySlotImage, StorageError> read_image() const;
  Result<std::uint32_t, StorageError> find_reusable_slot(const KeySlotImage& image) const;
  Result<std::uint32_t, StorageError> grow();
  Result<RegionSlotReservation, StorageError> write_live(std::uint32_t slot,
                                                         std::uint64_t region_id,
                                                         const WrappedKey& wrapped_key);
  Result<void, StorageError> clean_reserved_slot(std::uint32_t slot, std::uint64_t region_id);
  Result<void, StorageError> tombstone_free_slot(std::uint32_t slot, const ChosenRecord& chosen);
  Result<void, StorageError> scrub_tombstoned_slots(const KeySlotImage& image);
  // Erasure without the check of the whole file (tombstone_slot's body).
  Result<void, StorageError> erase_key(std::uint32_t slot, std::uint64_t owner,
                                       std::uint64_t generation);
  // Before a write: `image` must hold, slot by slot, the generations this
  // engine's writes left, else the file was replaced under the engine
  // (replaced_store) and nothing may be written to it.
  Result<void, StorageError> check_unchanged(const KeySlotImage& image) const;

  std::string path_;
  std::uint64_t binding_ = 0;     // file_id of the database
  SecretKey32 mac_key_;           // store MAC key; wiped with the store
  std::uint32_t slot_count_ = 0;  // usable slots, raised only after a growth is recorded
  // Per slot, the generation of its current record as this engine last read
  // or wrote it.
  std::vector<std::uint64_t> generations_;
};

extern const KeySlotMessages kRegionSlotMessages;

}  // namespace orvanta
