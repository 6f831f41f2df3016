// Reservation of a region key slot: scan for the lowest reusable slot, grow
// the file when none is left, write the Live record over the non-current
// copy, verify it, and on any failure after a slot was taken put that slot
// back into a key-free state before reporting.
#include <fmt/core.h>

#include <optional>

#include "core/durable_file.h"
#include "core/region_store.h"

namespace orvanta {
namespace {

// Above this a growth by 64 slots would leave the u32 slot count.
constexpr std::uint32_t kMaxRegionCountBeforeGrowth = 4294967231U;

std::optional<KeySlotRecord> decode_at(KeyView mac_key, const KeySlotImage& image,
                                       std::uint64_t offset) {
  std::optional<KeySlotCopyView> copy = copy_in_image(image, offset);
  return copy ? decode_slot_copy(mac_key, *copy) : std::nullopt;
}

}  // namespace

Result<RegionSlotReservation, StorageError> RegionKeyStore::reserve(std::uint64_t region_id,
                                                                    const WrappedKey& wrapped_key) {
  KeySlotImage image = ORV_TRY(read_image());
  ORV_CHECK(check_unchanged(image));
  std::uint32_t slot = ORV_TRY(find_reusable_slot(image));
  if (slot == slot_count_) slot = ORV_TRY(grow());
  Result<RegionSlotReservation, StorageError> reserved = write_live(slot, region_id, wrapped_key);
  if (reserved) return reserved;
  Result<void, StorageError> cleaned = clean_reserved_slot(slot, region_id);
  if (cleaned) return reserved;
  return std::unexpected(write_left_uncleaned(kRegionSlotMessages, path_, reserved.error(),
                                              fmt::format("region slot {}", slot),
                                              cleaned.error().message()));
}

// The lowest Free or Tombstone slot still below the binding-range cut-off;
// slot_count_ when every slot is Live or exhausted.
Result<std::uint32_t, StorageError> RegionKeyStore::find_reusable_slot(
    const KeySlotImage& image) const {
  for (std::uint32_t slot = 0; slot < slot_count_; ++slot) {
    ChosenRecord chosen = ORV_TRY(verify_slot_record(image, slot));
    if (chosen.record.state == SlotState::Live) continue;
    if (chosen.record.generation >= kMaxBindingGeneration) continue;
    return slot;
  }
  return slot_count_;
}

Result<std::uint32_t, StorageError> RegionKeyStore::grow() {
  if (slot_count_ > kMaxRegionCountBeforeGrowth)
    return std::unexpected(store_corrupt(kRegionSlotMessages, "region-store slot count overflow"));
  KeySlotImage image = ORV_TRY(read_image());
  std::optional<KeySlotHeader> header;
  if (image.size() >= kKeySlotHeaderAreaSize)
    header = choose_header(mac(), kRegionStoreMagic, binding_, *copy_in_image(image, 0),
                           *copy_in_image(image, kKeySlotCopySize));
  const std::uint32_t grown = ORV_TRY(grow_store_file(
      path_, mac(), header, image.size(), slot_count_, kRegionStoreGrowthSlots, kRegionSlotMessages));
  std::uint32_t first_new = slot_count_;
  slot_count_ = grown;
  generations_.resize(grown, 0);
  return first_new;
}

Result<RegionSlotReservation, StorageError> RegionKeyStore::write_live(
    std::uint32_t slot, std::uint64_t region_id, const WrappedKey& wrapped_key) {
  KeySlotImage image = ORV_TRY(read_image());
  ChosenRecord chosen = ORV_TRY(verify_slot_record(image, slot));
  const std::uint64_t next =
      ORV_TRY(next_live_generation(slot, chosen.record.generation, kRegionSlotMessages));
  KeySlotRecord live{SlotState::Live, region_id, next, wrapped_key};
  // Never over the current copy: an interrupted write leaves it readable.
  std::uint64_t target = record_copy_offset(slot, 1 - chosen.copy);
  ORV_CHECK(write_key_slot_copy(path_, target, encode_record(mac(), live)));
  ORV_CHECK(before_read_back());
  KeySlotImage after = ORV_TRY(read_image());
  std::optional<KeySlotRecord> written = decode_at(mac(), after, target);
  if (!written || written->state != SlotState::Live || written->generation != next)
    return std::unexpected(
        store_corrupt(kRegionSlotMessages, fmt::format("write_live of slot {} did not persist", slot)));
  generations_[slot] = next;
  return RegionSlotReservation{slot, next};
}

Result<void, StorageError> RegionKeyStore::clean_reserved_slot(std::uint32_t slot,
                                                               std::uint64_t region_id) {
  KeySlotImage image = ORV_TRY(read_image());
  ChosenRecord chosen = ORV_TRY(verify_slot_record(image, slot));
  switch (chosen.record.state) {
    case SlotState::Live:
      if (chosen.record.owner == region_id)
        return erase_key(slot, region_id, chosen.record.generation);
      return std::unexpected(
          store_corrupt(kRegionSlotMessages, fmt::format("reserved region slot {} changed owner from {} to {}", slot,
                                    region_id, chosen.record.owner)));
    case SlotState::Tombstone:
      return scrub_sibling(image, slot, chosen.record.generation, chosen.copy);
    case SlotState::Free:
      return tombstone_free_slot(slot, chosen);
  }
  return {};
}

// A taken slot that never became Live is tombstoned anyway, in both copies,
// so that a half-written Live copy cannot surface later.
Result<void, StorageError> RegionKeyStore::tombstone_free_slot(std::uint32_t slot,
                                                               const ChosenRecord& chosen) {
  std::uint64_t generation = chosen.record.generation;
  if (generation == kMaxU64)
    return std::unexpected(store_corrupt(kRegionSlotMessages,
        fmt::format("region slot {} generation overflow during reservation cleanup", slot)));
  KeySlotCopy tomb = tombstone_record(mac(), generation + 1);
  std::uint64_t current = record_copy_offset(slot, chosen.copy);
  std::uint64_t other = record_copy_offset(slot, 1 - chosen.copy);
  ORV_CHECK(write_key_slot_copy(path_, current, tomb));
  ORV_CHECK(write_key_slot_copy(path_, other, tomb));
  ORV_CHECK(before_read_back());
  KeySlotImage after = ORV_TRY(read_image());
  for (std::uint64_t offset : {current, other}) {
    std::optional<KeySlotRecord> record = decode_at(mac(), after, offset);
    if (!record || record->state != SlotState::Tombstone || record->generation != generation + 1)
      return std::unexpected(
          store_corrupt(kRegionSlotMessages, fmt::format("cleanup of reserved region slot {} did not persist", slot)));
  }
  generations_[slot] = generation + 1;
  return {};
}

}  // namespace orvanta
