/*
 * Erases wrapped keys held in a file of two-copy slots, and reads or lists the slots that remain.
 * Opening loads the generation of every slot into generations_ and finishes erasures that stopped
 * between the two copies. An erasure then compares the whole file with those generations before it
 * writes, and updates the slot's entry once its new record is written. Records are checked against
 * the store's MAC key, and the file is read afresh by listing and by both steps of an erasure, so
 * generations_ serves to recognise the file, not to answer from.
 */
#include "core/region_store.h"

#include <fmt/core.h>

#include "core/durable_file.h"

namespace orvanta {

// The entries are matched to the fields of KeySlotMessages by position, so their order matters.
// The extern declaration in the header gives this const object external linkage.
const KeySlotMessages kRegionSlotMessages = {
    [](std::uint32_t slot) { return fmt::format("slot {} out of bounds", slot); },
    [](std::uint32_t slot) { return fmt::format("slot {} has no valid copy", slot); },
    "no valid header copy (wrong key or corrupt store)",
    "store smaller than header",
    "no valid header copy",
    "region-store header generation overflow",
    "region key store",
    "slot",
    "region slot",
    "region",
};

// Leaves generations_ empty; open() must size it before anything indexes it by slot.
RegionKeyStore::RegionKeyStore(std::string path, std::uint64_t binding, KeyView mac_key,
                               std::uint32_t slot_count)
    : path_(std::move(path)), binding_(binding), mac_key_(mac_key), slot_count_(slot_count) {}

Result<RegionKeyStore, StorageError> RegionKeyStore::open(std::string path, std::uint64_t binding,
                                                          KeyView mac_key, bool create) {
  StoreFile file = ORV_TRY(open_store_file(path, mac_key, kRegionStoreMagic, binding,
                                           kRegionStoreInitialSlots, create, kRegionSlotMessages));
  RegionKeyStore store(std::move(path), binding, mac_key, file.slot_count);
  // A created file keeps these zeros as its expected generations; for an existing file the scan
  // below replaces each one.
  store.generations_.assign(file.slot_count, 0);
  if (!file.created) ORV_CHECK(store.scrub_tombstoned_slots(file.image));
  return store;
}

// Does two jobs in one pass: records the generation check_unchanged() will later expect, and
// clears what an interrupted erasure left beside a tombstone. One slot without a valid copy ends
// the pass with an error, and so fails the open.
Result<void, StorageError> RegionKeyStore::scrub_tombstoned_slots(const KeySlotImage& image) {
  for (std::uint32_t slot = 0; slot < slot_count_; ++slot) {
    ChosenRecord chosen = ORV_TRY(verify_slot_record(image, slot));
    generations_[slot] = chosen.record.generation;
    if (chosen.record.state == SlotState::Tombstone)
      ORV_CHECK(scrub_sibling(image, slot, chosen.record.generation, chosen.copy));
  }
  return {};
}

Result<KeySlotImage, StorageError> RegionKeyStore::read_image() const {
  return read_key_slot_file(path_);
}

Result<ChosenRecord, StorageError> RegionKeyStore::verify_slot_record(const KeySlotImage& image,
                                                                      std::uint32_t slot) const {
  std::optional<KeySlotCopyView> copy0 = copy_in_image(image, record_copy_offset(slot, 0));
  std::optional<KeySlotCopyView> copy1 = copy_in_image(image, record_copy_offset(slot, 1));
  // The kept count bounds the slot as well as the image, so a slot in a longer file is still
  // refused.
  if (slot >= slot_count_ || !copy0 || !copy1)
    return std::unexpected(slot_out_of_bounds(kRegionSlotMessages, slot));
  std::optional<ChosenRecord> chosen = choose_record_copy(mac(), *copy0, *copy1);
  if (!chosen) return std::unexpected(store_corrupt(kRegionSlotMessages, kRegionSlotMessages.no_valid_copy(slot)));
  return *chosen;
}

Result<void, StorageError> RegionKeyStore::scrub_sibling(const KeySlotImage& image,
                                                         std::uint32_t slot,
                                                         std::uint64_t generation,
                                                         unsigned chosen_copy) {
  // With two copies, 1 - chosen_copy is the other one: 0 gives 1, and 1 gives 0.
  std::uint64_t offset = record_copy_offset(slot, 1 - chosen_copy);
  auto is_tombstone = [&](const KeySlotImage& bytes) {
    std::optional<KeySlotCopyView> copy = copy_in_image(bytes, offset);
    if (!copy) return false;
    // A sibling that does not decode counts as no tombstone and is overwritten, since its bytes
    // may still hold the key.
    std::optional<KeySlotRecord> record = decode_slot_copy(mac(), *copy);
    return record && record->state == SlotState::Tombstone;
  };
  if (is_tombstone(image)) return {};
  ORV_CHECK(write_key_slot_copy(path_, offset, tombstone_record(mac(), generation)));
  ORV_CHECK(before_read_back());
  // Success is judged from the file read again, not from the write's own result.
  KeySlotImage after = ORV_TRY(read_image());
  if (!is_tombstone(after))
    return std::unexpected(
        store_corrupt(kRegionSlotMessages, fmt::format("sibling scrub of slot {} did not persist", slot)));
  return {};
}

Result<void, StorageError> RegionKeyStore::check_unchanged(const KeySlotImage& image) const {
  for (std::uint32_t slot = 0; slot < slot_count_; ++slot) {
    // Copy 0 is dereferenced below without a check of its own, which relies on it lying before
    // copy 1.
    if (!copy_in_image(image, record_copy_offset(slot, 1)))
      return std::unexpected(replaced_store(
          kRegionSlotMessages.store_label, path_,
          fmt::format("it ends at slot {} where this engine left {} slots", slot, slot_count_)));
    const std::optional<ChosenRecord> chosen =
        choose_record_copy(mac(), *copy_in_image(image, record_copy_offset(slot, 0)),
                           *copy_in_image(image, record_copy_offset(slot, 1)));
    // A slot damaged in place says nothing of which file this is; its own
    // reads and writes refuse it.
    if (!chosen) continue;
    // Must come before the plain mismatch test. If the engine left generation 6 and that copy is
    // now damaged, the survivor may show 5: that is damage to this file, not proof of another one.
    if (chosen->record.generation != generations_[slot] && chosen->record.other_copy_damaged)
      return std::unexpected(damaged_record(kRegionSlotMessages, path_, slot));
    if (chosen->record.generation != generations_[slot])
      return std::unexpected(replaced_store(
          kRegionSlotMessages.store_label, path_,
          fmt::format("slot {} holds {} where this engine left generation {}", slot,
                      describe_record(chosen->record, kRegionSlotMessages), generations_[slot])));
  }
  return {};
}

Result<void, StorageError> RegionKeyStore::tombstone_slot(std::uint32_t slot, std::uint64_t owner,
                                                          std::uint64_t generation) {
  // This image serves the comparison alone; erase_key() reads its own.
  ORV_CHECK(check_unchanged(ORV_TRY(read_image())));
  return erase_key(slot, owner, generation);
}

Result<void, StorageError> RegionKeyStore::erase_key(std::uint32_t slot, std::uint64_t owner,
                                                     std::uint64_t generation) {
  KeySlotImage image = ORV_TRY(read_image());
  ChosenRecord chosen = ORV_TRY(verify_slot_record(image, slot));
  const KeySlotRecord& found = chosen.record;
  switch (ORV_TRY(judge_tombstone(found, slot, owner, generation, kRegionSlotMessages))) {
    case TombstoneStep::AlreadyErased:
      // Uses the generation found in the file, not the caller's: for a caller at 5 and a tombstone
      // at 6, the sibling becomes a tombstone at 6.
      return scrub_sibling(image, slot, found.generation, chosen.copy);
    case TombstoneStep::OtherOwner:
      return std::unexpected(other_owner_error(slot, found.owner, owner, kRegionSlotMessages));
    case TombstoneStep::Erase:
      break;
  }
  // The current copy holds the key: overwrite it first, so that from the first
  // write on no current copy holds it, then the sibling.
  KeySlotCopy tomb = tombstone_record(mac(), generation + 1);
  std::uint64_t current = record_copy_offset(slot, chosen.copy);
  ORV_CHECK(write_key_slot_copy(path_, current, tomb));
  // Updated before the read-back, so that if a later step fails, a retry still finds the
  // generation it expects. Erasing a key at generation 5 leaves 6 here and in the file.
  generations_[slot] = generation + 1;
  ORV_CHECK(before_read_back());
  KeySlotImage after = ORV_TRY(read_image());
  // Looks at the very copy just written; choosing between both copies could hide that this write
  // was lost behind a valid sibling.
  std::optional<KeySlotCopyView> written = copy_in_image(after, current);
  std::optional<KeySlotRecord> record = written ? decode_slot_copy(mac(), *written) : std::nullopt;
  if (!record || record->state != SlotState::Tombstone || record->generation != generation + 1)
    return std::unexpected(
        store_corrupt(kRegionSlotMessages, fmt::format("tombstone of slot {} did not persist", slot)));
  // If this fails, the tombstone above stands while the sibling may still hold the key; the next
  // open, or a repeated call that is judged AlreadyErased, scrubs it.
  ORV_CHECK(write_key_slot_copy(path_, record_copy_offset(slot, 1 - chosen.copy), tomb));
  return {};
}

// One slot without a valid copy fails the whole listing, so a caller never takes a partial list
// for a complete one.
Result<std::vector<RegionSlotEntry>, StorageError> RegionKeyStore::live_slots() const {
  KeySlotImage image = ORV_TRY(read_image());
  std::vector<RegionSlotEntry> entries;
  for (std::uint32_t slot = 0; slot < slot_count_; ++slot) {
    ChosenRecord chosen = ORV_TRY(verify_slot_record(image, slot));
    if (chosen.record.state == SlotState::Live)
      entries.push_back({chosen.record.owner, slot, chosen.record.generation});
  }
  return entries;
}

Result<std::vector<SlotReadResult>, StorageError> RegionKeyStore::read_slots(
    KeptReadFile& file, std::span<const std::uint32_t> slots) const {
  return read_slots_of_file(file, path_, mac(), slot_count_, slots, kRegionSlotMessages);
}

Result<std::vector<SlotReadResult>, StorageError> RegionKeyStore::read_slots_unopened(
    KeptReadFile& file, const std::string& path, std::uint64_t binding, KeyView mac_key,
    std::span<const std::uint32_t> slots) {
  return read_slots_of_unopened_file(file, path, kRegionStoreMagic, binding, mac_key, slots,
                                     kRegionSlotMessages);
}

}  // namespace orvanta
