// The atom key store: the key-slot file (key_slot_format.h, magic 0x41544D53)
// that keeps one wrapped 32-byte key per sealed atom (or sealed ANN segment)
// of an encrypted memory region. Tombstoning a slot destroys the wrapped key
// in both copies, which makes the sealed atom unreadable wherever a copy of
// its row survives.
//
// Layer: core. Unlike the region store this one is written once per atom, so
// it keeps a free-slot list (claiming scans nothing), reads only the two
// copies of the slot it touches (positioned 512-byte reads), batches the
// open-time scrubs and batch erasures into one flush per pass, and grows by
// 256 slots at a time (263168 bytes at creation).
//
// Not thread-safe: every call, also the memory engine's direct ones, is made
// under the atom-store mutex of AtomStoreAccess.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "common/storage_error.h"
#include "core/key_slot_file_io.h"
#include "core/key_slot_format.h"
#include "crypto/secret_key.h"

namespace orvanta {

inline constexpr std::uint32_t kAtomStoreInitialSlots = 256;
inline constexpr std::uint32_t kAtomStoreGrowthSlots = 256;

// Where a stored atom key lives; recorded in the atom's row or segment manifest.
struct AtomSlotReservation {
  std::uint32_t slot = 0;
  std::uint64_t generation = 0;
};

// One item of a batch erasure: the atom and where its key was recorded.
struct AtomSlotRef {
  std::uint64_t atom_id = 0;
  std::uint32_t slot = 0;
  std::uint64_t generation = 0;  // generation of the Live record
};

// One Live slot as the open-time passes list it.
struct LiveAtomSlot {
  std::uint64_t atom_id = 0;  // the owner
  std::uint32_t slot = 0;
  std::uint64_t generation = 0;
};

// A slot taken from the free list, with the generation of the non-Live
// record this engine left there.
struct ClaimedSlot {
  std::uint32_t slot = 0;
  std::uint64_t generation = 0;
};

// One destroyed atom key.
struct SlotErasure {
  std::uint32_t slot = 0;
  std::uint64_t atom_id = 0;
  std::uint64_t old_generation = 0;  // the Live record's
  std::uint64_t new_generation = 0;  // the Tombstone's
};

class AtomKeyStore {
 public:
  // Opens the store at `path`; a missing file is created (256 blank slots)
  // when `create` is set and is the not-found error "atom key store '<path>'
  // is missing" otherwise. Opening trims a torn growth, fails when any slot
  // has no valid copy, rewrites in one batch every Live copy left beside a
  // Tombstone, and lists every reusable slot, lowest to be claimed first.
  static Result<AtomKeyStore, StorageError> open(std::string path, std::uint64_t binding,
                                                 KeyView mac_key, bool create);

  const std::string& path() const noexcept { return path_; }
  std::uint32_t slot_count() const noexcept { return slot_count_; }
  // Claimable slots; the last entry is claimed next.
  const std::vector<std::uint32_t>& free_slots() const noexcept { return free_; }

  // A record copy sealed with the store's MAC key, and the record of a copy
  // whose tag verifies (nothing otherwise): for the memory engine's batch
  // insert, which writes its Live records itself in one synced pass.
  KeySlotCopy encode_copy(const KeySlotRecord& record) const { return encode_record(mac(), record); }
  std::optional<KeySlotRecord> decode_copy(KeySlotCopyView copy) const {
    return decode_slot_copy(mac(), copy);
  }

  // Claims a slot and makes it Live for `owner` at the next generation. A
  // failure after the claim releases the slot again before reporting.
  Result<AtomSlotReservation, StorageError> store_key(std::uint64_t owner,
                                                      const WrappedKey& wrapped_key);
  // Erases every listed key that is still Live for its atom at the recorded
  // generation; items whose slot now holds another atom at a later
  // generation are skipped (another atom's key at the same or an earlier
  // one refuses the batch before anything is written), slots
  // already tombstoned later only have their sibling scrubbed. The current
  // copies of all erased slots are written and verified first, then their
  // siblings, each pass with one flush. Result in list order.
  Result<std::vector<SlotErasure>, StorageError> tombstone_batch(
      std::span<const AtomSlotRef> items);

  // The current record of `slot`, read through `fd`.
  Result<ChosenRecord, StorageError> read_slot(int fd, std::uint32_t slot) const;
  // One 512-byte copy: opens read-only, reads exactly 512 bytes, closes.
  Result<KeySlotCopy, StorageError> read_copy(std::uint64_t offset) const;
  // The current copy of a slot from its two copies.
  Result<ChosenRecord, StorageError> verify_slot_record(std::uint32_t slot, KeySlotCopyView copy0,
                                                        KeySlotCopyView copy1) const;
  // A slot from the free list, growing the store by 256 slots when it is
  // empty. A failure leaves the list and the slot count unchanged.
  Result<ClaimedSlot, StorageError> claim_slot();
  // Gives a slot back (claimed next) as a non-Live record at `generation`;
  // ignored at the binding-range cut-off and when the slot is listed already.
  void push_free_slot(std::uint32_t slot, std::uint64_t generation);
  // Before a Live record goes over a claimed slot: the record read there must
  // be the non-Live one this engine left, else the file was replaced under
  // the engine (replaced_store) and nothing may be written to it.
  Result<void, StorageError> check_claimed(const ClaimedSlot& claimed,
                                           const KeySlotRecord& found) const;
  // Notes a record this engine wrote to `slot` at `generation` outside the
  // store's own writes (the memory engine's batch insert).
  void note_written(std::uint32_t slot, std::uint64_t generation);
  // Whether the file still holds, slot by slot, the generations this
  // engine's writes left: read whole; a file with fewer slots, another
  // generation anywhere, or no valid header is replaced_store (a slot with
  // no valid copy is passed over: damage in place, refused where it is
  // used). For a file found changed by someone else before a write goes to it.
  Result<void, StorageError> check_unchanged() const;
  // Erases one key (Live for `owner` at `generation`) and gives the slot back.
  Result<void, StorageError> tombstone_slot(std::uint32_t slot, std::uint64_t owner,
                                            std::uint64_t generation);
  // Rewrites the sibling of a Tombstone (current copy `chosen_copy`) as a
  // Tombstone at `generation` unless it already is one.
  Result<void, StorageError> scrub_sibling(std::uint32_t slot, std::uint64_t generation,
                                           unsigned chosen_copy);
  // Clean-up of a claimed slot whose store failed: leaves it a Tombstone and
  // back on the free list, unless it turned out Live for another owner.
  Result<void, StorageError> release_reserved_slot(std::uint32_t slot, std::uint64_t owner);

  // The start-up pass: reads the file whole, checks every slot below the
  // slot count (a file too short for a slot is "atom slot {} out of
  // bounds", a slot without a valid copy fails too), rewrites the sibling of
  // every Tombstone that is not one itself (one synced batch, read back) and
  // rebuilds the free list from the file: every non-Live slot below the
  // binding-range cut-off, lowest claimed first.
  Result<void, StorageError> scrub();
  // Every Live slot, in ascending slot order, read from the file whole with
  // the same bounds and record checks; never writes.
  Result<std::vector<LiveAtomSlot>, StorageError> live_slots() const;
  // The same for a store not open in this engine: the header copies are
  // checked first; a missing file has no slots.
  static Result<std::vector<LiveAtomSlot>, StorageError> live_slots_unopened(
      const std::string& path, std::uint64_t binding, KeyView mac_key);

  // One result per slot against the kept slot count.
  // Read through `file`, the caller's kept descriptor of this store's path.
  Result<std::vector<SlotReadResult>, StorageError> read_slots(
      KeptReadFile& file, std::span<const std::uint32_t> slots) const;
  // The same for a store not open in this engine; never writes or keeps it.
  static Result<std::vector<SlotReadResult>, StorageError> read_slots_unopened(
      KeptReadFile& file, const std::string& path, std::uint64_t binding, KeyView mac_key,
      std::span<const std::uint32_t> slots);

 private:
  AtomKeyStore(std::string path, std::uint64_t binding, KeyView mac_key, std::uint32_t slot_count);

  KeyView mac() const noexcept { return mac_key_.span(); }
  Result<void, StorageError> scan_at_open(const KeySlotImage& image);
  Result<void, StorageError> grow();
  Result<AtomSlotReservation, StorageError> write_live(const ClaimedSlot& claimed,
                                                       std::uint64_t owner,
                                                       const WrappedKey& wrapped_key);
  Result<void, StorageError> tombstone_free_slot(std::uint32_t slot, const ChosenRecord& chosen);
  // Whether the file holds both copies of `slot` (the kept count may
  // exceed what a replaced file holds).
  Result<bool, StorageError> slot_in_file(std::uint32_t slot) const;
  // True when the copy at `offset` is a valid Tombstone (at `generation`, when given).
  Result<bool, StorageError> copy_is_tombstone(std::uint64_t offset,
                                               std::optional<std::uint64_t> generation) const;

  std::string path_;
  std::vector<std::uint32_t> free_;  // claimed from the back
  // The members of free_ -> the generation of the non-Live record there.
  std::unordered_map<std::uint32_t, std::uint64_t> listed_;
  // Per slot, the generation of its current record as this engine last read
  // or wrote it.
  std::vector<std::uint64_t> generations_;
  std::uint64_t binding_ = 0;                 // file_id of the database
  SecretKey32 mac_key_;                       // store MAC key; wiped with the store
  std::uint32_t slot_count_ = 0;              // usable slots
  bool written_to_ = false;                   // whether the last write_live wrote a copy
};

extern const KeySlotMessages kAtomSlotMessages;

}  // namespace orvanta
