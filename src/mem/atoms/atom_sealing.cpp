/*
 * Seals an atom's body under a key of its own, gives the wrapped key a slot in the atom key store,
 * and later reads that slot or opens the vector again. Sealing touches no store: its wrapped key
 * reaches a slot only when the caller passes it on in a grant. Allocation claims all slots, writes
 * them as one batch and, on failure, undoes the claims in a way that depends on whether the write
 * had begun. Grants, claimed slots and reservations are matched by index throughout.
 */
#include "mem/atoms/atom_sealing.h"

#include <fmt/core.h>

#include <limits>
#include <string>

#include "common/internal_error.h"
#include "common/secret_buffer.h"
#include "core/atom_store_access.h"
#include "core/database_core.h"
#include "core/key_slot_file_io.h"
#include "crypto/content_seal.h"
#include "crypto/key_derivation.h"
#include "crypto/random.h"
#include "mem/sealed/sealed_body.h"
#include "sql/value/value.h"

namespace orvanta::mem {
namespace {

// The largest length a 32-bit field can hold: 4294967295 bytes pass the checks below, 4294967296
// are refused.
constexpr std::uint64_t kMaxSealedLength = std::numeric_limits<std::uint32_t>::max();

// The write of the pass: the Live records of every claimed slot written
// with one sync, the last one read back as the marker of the whole write.
// Every claimed slot is read and checked first: nothing is written unless
// each holds the record this engine left there (`written` says whether the
// write began).
Result<std::vector<AtomSlotReservation>, StorageError> write_live_batch(
    AtomKeyStore& store, std::span<const AtomKeyGrant> grants,
    std::span<const ClaimedSlot> claimed, bool& written) {
  FileDescriptor fd = ORV_TRY(open_key_slot_file(store.path()));
  std::vector<CopyWrite> writes;
  std::vector<AtomSlotReservation> placed;
  writes.reserve(grants.size());
  placed.reserve(grants.size());
  for (std::size_t i = 0; i < grants.size(); ++i) {
    // Slot i belongs to grant i, so `claimed` must hold at least as many entries as `grants`, in
    // the same order.
    const std::uint32_t slot = claimed[i].slot;
    const ChosenRecord chosen = ORV_TRY(store.read_slot(fd.get(), slot));
    ORV_CHECK(store.check_claimed(claimed[i], chosen.record));
    const std::uint64_t next =
        ORV_TRY(next_live_generation(slot, chosen.record.generation, kAtomSlotMessages));
    const KeySlotRecord live{SlotState::Live, static_cast<std::uint64_t>(grants[i].atom_id), next,
                             *grants[i].wrapped_key};
    // The record goes to the slot's other copy: if copy 0 was chosen, 1 - 0 = 1 is written. The
    // record just read stays in place should the write be cut short.
    writes.push_back({record_copy_offset(slot, 1 - chosen.copy), store.encode_copy(live)});
    placed.push_back({slot, next});
  }
  // Set before the call, not after it: a write that fails partway may have left Live records
  // behind, and the caller must then release the slots instead of just handing them back.
  written = true;
  ORV_CHECK(write_copies_synced(store.path(), writes));
  ORV_CHECK(before_read_back());
  // `writes.back()` needs at least one grant; the caller returns early on an empty list.
  const KeySlotCopy marker = ORV_TRY(store.read_copy(writes.back().offset));
  const std::optional<KeySlotRecord> record = store.decode_copy(marker);
  if (!record || record->state != SlotState::Live || record->generation != placed.back().generation)
    return std::unexpected(store_corrupt(kAtomSlotMessages, "write_live_batch marker slot did not persist"));
  // The store learns the new generations only once the marker has been read back, so a failed pass
  // leaves its bookkeeping untouched here.
  for (const AtomSlotReservation& reservation : placed)
    store.note_written(reservation.slot, reservation.generation);
  return placed;
}

// The clean-up of a failed pass: every claimed slot released, all of them
// tried, and the releases that fail named beside the first error.
StorageError release_claimed(AtomKeyStore& store, std::span<const AtomKeyGrant> grants,
                             std::span<const ClaimedSlot> claimed, StorageError failure) {
  std::string failed;
  for (std::size_t i = 0; i < claimed.size(); ++i) {
    Result<void, StorageError> released = store.release_reserved_slot(
        claimed[i].slot, static_cast<std::uint64_t>(grants[i].atom_id));
    // A failed release does not end the loop, as the remaining slots still have to be tried.
    if (released) continue;
    if (!failed.empty()) failed += "; ";
    failed += fmt::format("slot {}: {}", claimed[i].slot, released.error().message());
  }
  if (failed.empty()) return unwritable_store(kAtomSlotMessages, store.path(), std::move(failure));
  return write_left_uncleaned(kAtomSlotMessages, store.path(), failure, "atom allocations",
                              failed);
}

}  // namespace

Result<SealedAtom, MemoryError> seal_atom_body(KeyView atom_wrap_key, std::int64_t atom_id,
                                               std::span<const float> vector, std::string_view text,
                                               std::string_view payload_json) {
  if (text.size() > kMaxSealedLength)
    return std::unexpected(invalid("sealed atom text is too large"));
  if (payload_json.size() > kMaxSealedLength)
    return std::unexpected(invalid("sealed atom payload is too large"));
  // Drawn anew on each call, so a blob opens only with the wrapped key returned beside it, even
  // when the same atom is sealed twice.
  const SecretKey32 atom_key = random_key();
  const KeyMaterial64 content_keys = region_content_keys(atom_key.span());
  const SecretBuffer body = encode_sealed_body(vector, text, payload_json);
  SealedAtom sealed;
  sealed.blob = seal_content(content_keys, static_cast<std::uint64_t>(atom_id), body.span());
  sealed.wrapped_key = wrap_key(atom_wrap_key, atom_key.span());
  return sealed;
}

Result<std::vector<AtomSlotReservation>, StorageError> allocate_atom_key_slots(
    DatabaseCore& core, std::span<const AtomKeyGrant> grants) {
  if (grants.empty()) return std::vector<AtomSlotReservation>{};
  // Held until the function returns, so the claims, the write and any clean-up happen under one
  // lock.
  LockedAtomStore store = ORV_TRY(core.atom_store().lock_store(true));
  std::vector<ClaimedSlot> slots;
  slots.reserve(grants.size());
  // Slots given back unwritten, in the order that claims them again next.
  const auto give_back = [&] {
    // Walks backwards: slots claimed as 5, 9, 12 go back as 12, 9, 5, which leaves 5 to be claimed
    // first again.
    for (auto slot = slots.rbegin(); slot != slots.rend(); ++slot)
      store->push_free_slot(slot->slot, slot->generation);
  };
  for (std::size_t i = 0; i < grants.size(); ++i) {
    Result<ClaimedSlot, StorageError> claimed = store->claim_slot();
    if (!claimed) {
      give_back();
      return std::unexpected(
          unwritable_store(kAtomSlotMessages, store->path(), std::move(claimed).error()));
    }
    slots.push_back(*claimed);
  }
  bool written = false;
  Result<std::vector<AtomSlotReservation>, StorageError> placed =
      write_live_batch(*store, grants, slots, written);
  if (placed) return placed;
  // Nothing reached the file, so the claimed slots still hold their old records and can return to
  // the free list with their old generations.
  if (!written) {
    give_back();
    return std::unexpected(
        unwritable_store(kAtomSlotMessages, store->path(), std::move(placed).error()));
  }
  return std::unexpected(release_claimed(*store, grants, slots, placed.error()));
}

Result<AtomKeyEntry, MemoryError> read_atom_key_record(DatabaseCore& core, std::int64_t atom_id,
                                                       const sql::Value& key_slot,
                                                       const sql::Value& key_gen) {
  const AtomKeyRef ref = ORV_TRY(decode_atom_key_row(atom_id, key_slot, key_gen));
  std::vector<AtomKeyEntry> records = ORV_TRY(read_atom_key_records(core, {&ref, 1}));
  if (records.size() != 1) unreachable("one binding returns one result");
  return records.front();
}

Result<WipingVector<float>, MemoryError> open_sealed_vector(
    KeyView atom_wrap_key, std::span<const std::uint8_t, kWrappedKeySize> wrapped_atom_key,
    std::int64_t atom_id, std::span<const std::uint8_t> sealed) {
  // Opens the whole body, since the seal covers it as one piece; the text and payload stay in this
  // wiping buffer and go with it.
  const SecretBuffer body =
      ORV_TRY(open_atom_body(atom_wrap_key, wrapped_atom_key, atom_id, sealed));
  UnsealedVector opened = ORV_TRY(unseal_vector(body.span()));
  return std::move(opened.vector);
}

}  // namespace orvanta::mem
