// Single-slot writes of the atom key store: storing a key in a claimed slot,
// releasing a claimed slot whose store failed, erasing one key, and scrubbing
// the sibling of a Tombstone. Every copy write is one positioned 512-byte
// write with a full flush, and every write that matters is read back.
#include <fmt/core.h>

#include "core/atom_store.h"
#include "core/descriptor_io.h"

namespace orvanta {
namespace {

// The file is opened by path for this one read, so each call sees whichever file stands at that
// path now, not one opened earlier.
Result<ChosenRecord, StorageError> read_one_slot(const AtomKeyStore& store, std::uint32_t slot) {
  FileDescriptor fd = ORV_TRY(open_key_slot_file(store.path()));
  return store.read_slot(fd.get(), slot);
}

}  // namespace

// Claims a slot, writes the key and hands the slot back if the write fails. The written_to_ flag
// set by write_live picks the way back: still false, the slot rejoins the free list with its
// claimed generation and the file is left alone; true, the slot may hold part of a Live record and
// release_reserved_slot has to clean it on disk first.
Result<AtomSlotReservation, StorageError> AtomKeyStore::store_key(std::uint64_t owner,
                                                                  const WrappedKey& wrapped_key) {
  const ClaimedSlot claimed = ORV_TRY(claim_slot());
  const std::uint32_t slot = claimed.slot;
  // The result is kept rather than passed through ORV_TRY, because an early return here would lose
  // the claimed slot.
  Result<AtomSlotReservation, StorageError> stored = write_live(claimed, owner, wrapped_key);
  if (stored) return stored;
  if (!written_to_) {
    // Nothing reached the file (a replaced one above all, which must not be
    // written): the slot goes back as this engine left it.
    push_free_slot(slot, claimed.generation);
    return stored;
  }
  // A successful cleanup still returns the store's own error. Only when the cleanup fails as well
  // are both errors joined, and the slot then stays off the free list.
  Result<void, StorageError> released = release_reserved_slot(slot, owner);
  if (released) return stored;
  return std::unexpected(write_left_uncleaned(kAtomSlotMessages, path_, stored.error(),
                                              fmt::format("atom slot {}", slot),
                                              released.error().message()));
}

// Puts the Live record in the copy that is not the current one, so a torn write leaves the chosen
// copy whole. With copy 0 chosen, the write goes to copy 1 under the generation that
// next_live_generation returns.
Result<AtomSlotReservation, StorageError> AtomKeyStore::write_live(const ClaimedSlot& claimed,
                                                                   std::uint64_t owner,
                                                                   const WrappedKey& wrapped_key) {
  const std::uint32_t slot = claimed.slot;
  written_to_ = false;
  ChosenRecord chosen = ORV_TRY(read_one_slot(*this, slot));
  // The claim is compared with the record just read while written_to_ is still false, so a
  // mismatch ends in the branch of store_key that writes nothing.
  ORV_CHECK(check_claimed(claimed, chosen.record));
  const std::uint64_t next =
      ORV_TRY(next_live_generation(slot, chosen.record.generation, kAtomSlotMessages));
  KeySlotRecord live{SlotState::Live, owner, next, wrapped_key};
  std::uint64_t target = record_copy_offset(slot, 1 - chosen.copy);
  // Set before the write, not after it: a write that reports failure may still have changed bytes,
  // and store_key must then clean up.
  written_to_ = true;
  ORV_CHECK(write_key_slot_copy(path_, target, encode_record(mac(), live)));
  ORV_CHECK(before_read_back());
  KeySlotCopy written = ORV_TRY(read_copy(target));
  std::optional<KeySlotRecord> record = decode_slot_copy(mac(), written);
  // Decoding alone is not enough, since an older record in this copy could decode too. The new
  // generation shows that this write is the one that landed.
  if (!record || record->state != SlotState::Live || record->generation != next)
    return std::unexpected(store_corrupt(kAtomSlotMessages, "write_live did not persist"));
  note_written(slot, next);
  return AtomSlotReservation{slot, next};
}

// Reads the slot afresh, because a failed write_live does not tell how much reached the file, and
// cleans up by the state it finds. The slot is given back only once the file has been dealt with.
Result<void, StorageError> AtomKeyStore::release_reserved_slot(std::uint32_t slot,
                                                               std::uint64_t owner) {
  // A slot past the end of the file (an older, shorter store put back) was
  // never written, since every write reads its slot first: nothing to clean,
  // and the store's failure is reported alone.
  if (!ORV_TRY(slot_in_file(slot))) return {};
  ChosenRecord chosen = ORV_TRY(read_one_slot(*this, slot));
  const KeySlotRecord& found = chosen.record;
  switch (found.state) {
    // The Live record landed although write_live reported a failure, so it is erased like any
    // stored key. A Live record of a different owner is left untouched and reported.
    case SlotState::Live:
      if (found.owner == owner) return tombstone_slot(slot, owner, found.generation);
      return std::unexpected(store_corrupt(kAtomSlotMessages, fmt::format(
          "reserved atom slot {} changed owner from {} to {}", slot, owner, found.owner)));
    // The slot still reads as the Tombstone it was, but the other copy may hold remains of the
    // failed write. It is scrubbed before the slot can be claimed again.
    case SlotState::Tombstone:
      ORV_CHECK(scrub_sibling(slot, found.generation, chosen.copy));
      push_free_slot(slot, found.generation);
      return {};
    case SlotState::Free:
      break;
  }
  return tombstone_free_slot(slot, chosen);
}

// A claimed slot that never became Live is tombstoned in both copies, so that
// a half-written Live copy cannot surface later, and given back.
Result<void, StorageError> AtomKeyStore::tombstone_free_slot(std::uint32_t slot,
                                                             const ChosenRecord& chosen) {
  std::uint64_t generation = chosen.record.generation;
  // At the maximum, generation + 1 would wrap to 0 and the tombstone would look older than the
  // record it replaces.
  if (generation == kMaxU64)
    return std::unexpected(store_corrupt(kAtomSlotMessages,
        fmt::format("atom slot {} generation overflow during reservation cleanup", slot)));
  KeySlotCopy tomb = tombstone_record(mac(), generation + 1);
  // Both copies get the same bytes: a slot read at generation 4 ends with two tombstones of
  // generation 5, so it no longer matters which copy a later read picks.
  ORV_CHECK(write_key_slot_copy(path_, record_copy_offset(slot, chosen.copy), tomb));
  ORV_CHECK(write_key_slot_copy(path_, record_copy_offset(slot, 1 - chosen.copy), tomb));
  ORV_CHECK(before_read_back());
  for (unsigned copy : {0u, 1u}) {
    if (!ORV_TRY(copy_is_tombstone(record_copy_offset(slot, copy), generation + 1)))
      return std::unexpected(
          store_corrupt(kAtomSlotMessages, fmt::format("cleanup of reserved atom slot {} did not persist", slot)));
  }
  note_written(slot, generation + 1);
  // Handing the slot back is the last step. An error on the way here returns early and keeps a
  // slot in doubt out of the free list.
  push_free_slot(slot, generation + 1);
  return {};
}

// Erases one key in two writes. The copy holding the Live record is overwritten first and read
// back, then its sibling, which may still hold an older wrapped key. Erasing generation 7 leaves
// generation 8 in both copies.
Result<void, StorageError> AtomKeyStore::tombstone_slot(std::uint32_t slot, std::uint64_t owner,
                                                        std::uint64_t generation) {
  ChosenRecord chosen = ORV_TRY(read_one_slot(*this, slot));
  const KeySlotRecord& found = chosen.record;
  switch (ORV_TRY(judge_tombstone(found, slot, owner, generation, kAtomSlotMessages))) {
    // Repeating an erase succeeds. It also finishes the scrub that an earlier call may have left
    // undone when it stopped between its two writes.
    case TombstoneStep::AlreadyErased:
      ORV_CHECK(scrub_sibling(slot, found.generation, chosen.copy));
      push_free_slot(slot, found.generation);
      return {};
    case TombstoneStep::OtherOwner:
      return std::unexpected(other_owner_error(slot, found.owner, owner, kAtomSlotMessages));
    case TombstoneStep::Erase:
      break;
  }
  KeySlotCopy tomb = tombstone_record(mac(), generation + 1);
  std::uint64_t current = record_copy_offset(slot, chosen.copy);
  ORV_CHECK(write_key_slot_copy(path_, current, tomb));
  ORV_CHECK(before_read_back());
  if (!ORV_TRY(copy_is_tombstone(current, generation + 1)))
    return std::unexpected(
        store_corrupt(kAtomSlotMessages, fmt::format("tombstone of atom slot {} did not persist", slot)));
  // The new generation is noted as soon as the first tombstone is confirmed, ahead of the sibling
  // write, since from here on the file holds it even if that write fails.
  note_written(slot, generation + 1);
  ORV_CHECK(write_key_slot_copy(path_, record_copy_offset(slot, 1 - chosen.copy), tomb));
  push_free_slot(slot, generation + 1);
  return {};
}

// Requires that the chosen copy already is a tombstone of the given generation. The sibling gets
// that same generation rather than a higher one, because the slot's state does not change.
Result<void, StorageError> AtomKeyStore::scrub_sibling(std::uint32_t slot, std::uint64_t generation,
                                                       unsigned chosen_copy) {
  std::uint64_t sibling = record_copy_offset(slot, 1 - chosen_copy);
  // A tombstone of whatever generation will do here, as it holds no Live record. This also spares
  // a write when the scrub has been done before.
  if (ORV_TRY(copy_is_tombstone(sibling, std::nullopt))) return {};
  ORV_CHECK(write_key_slot_copy(path_, sibling, tombstone_record(mac(), generation)));
  ORV_CHECK(before_read_back());
  if (!ORV_TRY(copy_is_tombstone(sibling, std::nullopt)))
    return std::unexpected(
        store_corrupt(kAtomSlotMessages, fmt::format("sibling scrub of atom slot {} did not persist", slot)));
  return {};
}

Result<bool, StorageError> AtomKeyStore::slot_in_file(std::uint32_t slot) const {
  FileDescriptor fd = ORV_TRY(open_key_slot_file(path_));
  const std::uint64_t size = ORV_TRY(file_length(fd.get()));
  // The file must reach kKeySlotSize bytes past the start of copy 0; one that ends exactly there
  // still contains the slot.
  return size >= record_copy_offset(slot, 0) + kKeySlotSize;
}

// A copy that does not decode yields false, not an error; errors come only from the read itself.
// Without a generation, a tombstone of any generation counts.
Result<bool, StorageError> AtomKeyStore::copy_is_tombstone(
    std::uint64_t offset, std::optional<std::uint64_t> generation) const {
  KeySlotCopy copy = ORV_TRY(read_copy(offset));
  std::optional<KeySlotRecord> record = decode_slot_copy(mac(), copy);
  return record && record->state == SlotState::Tombstone &&
         (!generation || record->generation == *generation);
}

}  // namespace orvanta
