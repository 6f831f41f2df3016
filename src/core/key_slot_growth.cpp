// The size checks the two key-slot stores share: trimming a store file to its
// recorded slots when it is opened, and growing it by a batch of blank slots.
#include <utility>

#include "core/durable_file.h"
#include "core/key_slot_file_io.h"

namespace orvanta {

Result<std::uint32_t, StorageError> open_store_image(const std::string& path, KeyView mac_key,
                                                     std::uint32_t magic, std::uint64_t binding,
                                                     KeySlotImage& image,
                                                     const KeySlotMessages& messages) {
  if (image.size() < kKeySlotHeaderAreaSize) return std::unexpected(store_corrupt(messages.too_small));
  std::optional<KeySlotHeader> header = choose_header(
      mac_key, magic, binding, *copy_in_image(image, 0), *copy_in_image(image, kKeySlotCopySize));
  if (!header) return std::unexpected(store_corrupt(messages.no_valid_header));
  const std::uint32_t count = usable_slot_count(header->slot_count, image.size());
  const std::uint64_t expected_size = key_slot_file_size(count);
  if (image.size() != expected_size) {
    ORV_CHECK(set_file_len(path, expected_size));
    image.resize(static_cast<std::size_t>(expected_size));
  }
  return count;
}

Result<std::uint32_t, StorageError> grow_store_file(const std::string& path, KeyView mac_key,
                                                    const std::optional<KeySlotHeader>& header,
                                                    std::uint64_t file_size,
                                                    std::uint32_t slot_count, std::uint32_t growth,
                                                    const KeySlotMessages& messages) {
  if (!header) return std::unexpected(store_corrupt(messages.growth_no_header));
  if (header->header_generation == kMaxU64)
    return std::unexpected(store_corrupt(messages.header_generation_overflow));
  // Appending after bytes a failed growth left behind would misplace every
  // new slot.
  const std::uint64_t current_size = key_slot_file_size(slot_count);
  if (file_size > current_size) ORV_CHECK(set_file_len(path, current_size));
  ORV_CHECK(append_file_synced(path, blank_slots(mac_key, growth)));
  KeySlotHeader grown = *header;
  grown.slot_count = slot_count + growth;
  grown.header_generation = header->header_generation + 1;
  const KeySlotCopy encoded = encode_header(mac_key, grown);
  ORV_CHECK(write_key_slot_copy(path, 0, encoded));
  ORV_CHECK(write_key_slot_copy(path, kKeySlotCopySize, encoded));
  return grown.slot_count;
}

}  // namespace orvanta
