// The open-time passes over the whole atom key store file: the scrub that
// finishes interrupted tombstone writes and rebuilds the free list, and the
// listing of every Live slot.
#include <fmt/core.h>

#include "core/atom_store.h"

namespace orvanta {
namespace {

// The Live records of the first `slot_count` slots of `image`, in slot order.
Result<std::vector<LiveAtomSlot>, StorageError> live_slots_of_image(KeyView mac_key,
                                                                    const KeySlotImage& image,
                                                                    std::uint32_t slot_count) {
  std::vector<LiveAtomSlot> live;
  for (std::uint32_t slot = 0; slot < slot_count; ++slot) {
    std::optional<KeySlotCopyView> copy0 = copy_in_image(image, record_copy_offset(slot, 0));
    std::optional<KeySlotCopyView> copy1 = copy_in_image(image, record_copy_offset(slot, 1));
    if (!copy0 || !copy1)
      return std::unexpected(slot_out_of_bounds(kAtomSlotMessages, slot));
    std::optional<ChosenRecord> chosen = choose_record_copy(mac_key, *copy0, *copy1);
    if (!chosen) return std::unexpected(store_corrupt(kAtomSlotMessages, kAtomSlotMessages.no_valid_copy(slot)));
    if (chosen->record.state != SlotState::Live) continue;
    live.push_back({chosen->record.owner, slot, chosen->record.generation});
  }
  return live;
}

}  // namespace

Result<void, StorageError> AtomKeyStore::scrub() {
  KeySlotImage image = ORV_TRY(read_key_slot_file(path_));
  // Rebuilt from the file: under the store mutex no claim is half done, so
  // every non-Live slot on disk is claimable and no Live one is.
  free_.clear();
  listed_.clear();
  return scan_at_open(image);
}

Result<std::vector<LiveAtomSlot>, StorageError> AtomKeyStore::live_slots() const {
  KeySlotImage image = ORV_TRY(read_key_slot_file(path_));
  return live_slots_of_image(mac(), image, slot_count_);
}

Result<std::vector<LiveAtomSlot>, StorageError> AtomKeyStore::live_slots_unopened(
    const std::string& path, std::uint64_t binding, KeyView mac_key) {
  Result<KeySlotImage, IoError> read = read_key_slot_file(path);
  if (!read) {
    if (read.error().kind == IoErrorKind::NotFound) return std::vector<LiveAtomSlot>{};
    return std::unexpected(StorageError(std::move(read).error()));
  }
  std::optional<KeySlotCopyView> copy0 = copy_in_image(*read, 0);
  std::optional<KeySlotCopyView> copy1 = copy_in_image(*read, kKeySlotCopySize);
  std::optional<KeySlotHeader> header;
  if (copy0 && copy1) header = choose_header(mac_key, kAtomStoreMagic, binding, *copy0, *copy1);
  if (!header) return std::unexpected(no_valid_header(kAtomSlotMessages, path));
  return live_slots_of_image(mac_key, *read,
                             usable_slot_count(header->slot_count, read->size()));
}

}  // namespace orvanta
