// What the two key-slot stores share beyond single reads and writes: finding
// or creating the file at open and trimming it to its recorded slots, growing
// it by a batch of blank slots, and the judgement of a slot about to be
// tombstoned or made Live.
#include <fmt/core.h>

#include <utility>

#include "core/durable_file.h"
#include "core/key_slot_file_io.h"
#include "core/side_files.h"

namespace orvanta {

Result<StoreFile, StorageError> open_store_file(const std::string& path, KeyView mac_key,
                                                std::uint32_t magic, std::uint64_t binding,
                                                std::uint32_t initial_slots, bool create,
                                                const KeySlotMessages& messages) {
  Result<KeySlotImage, IoError> read = read_key_slot_file(path);
  StoreFile out;
  if (!read) {
    if (read.error().kind != IoErrorKind::NotFound)
      return std::unexpected(naming_file(read.error(), "cannot read", path));
    if (!create) return std::unexpected(missing_store(messages.store_label, path));
    // Made whole and flushed before it has its name: a crash leaves no store
    // or a whole one, never one an open would find shorter than its header.
    auto made = create_whole_file(
        path, fresh_store_image(mac_key, magic, binding, initial_slots), kStoreCreationFaults);
    if (made) {
      out.slot_count = initial_slots;
      out.created = true;
      return out;
    }
    if (made.error().kind != IoErrorKind::AlreadyExists) return std::unexpected(made.error());
    // Made by someone else meanwhile: that one is opened.
    read = read_key_slot_file(path);
    if (!read) return std::unexpected(naming_file(read.error(), "cannot read", path));
  }
  out.image = std::move(*read);
  out.slot_count = ORV_TRY(open_store_image(path, mac_key, magic, binding, out.image, messages));
  return out;
}

Result<TombstoneStep, StorageError> judge_tombstone(const KeySlotRecord& found, std::uint32_t slot,
                                                    std::uint64_t owner, std::uint64_t generation,
                                                    const KeySlotMessages& messages) {
  const auto corrupt = [&](std::string text) {
    return std::unexpected(store_corrupt(messages, std::move(text)));
  };
  switch (found.state) {
    case SlotState::Free:
      return corrupt(fmt::format("forget of {} {} which holds no live key", messages.slot_label, slot));
    case SlotState::Tombstone:
      if (generation == kMaxU64)
        return corrupt(fmt::format("{} {} generation cannot advance past {}",
                                   messages.generation_label, slot, generation));
      // Tombstoned after the expected key: that key is already gone.
      if (generation < found.generation) return TombstoneStep::AlreadyErased;
      return corrupt(fmt::format("{} {} is tombstoned at gen {} before {}",
                                 messages.generation_label, slot, found.generation,
                                 generation + 1));
    case SlotState::Live:
      break;
  }
  if (found.owner != owner) return TombstoneStep::OtherOwner;
  if (found.generation != generation)
    return corrupt(fmt::format("{} {} holds {} {} at gen {} not {}", messages.slot_label, slot,
                               messages.owner_label, owner, found.generation, generation));
  if (generation == kMaxU64)
    return corrupt(fmt::format("{} {} generation overflow", messages.generation_label, slot));
  return TombstoneStep::Erase;
}

StorageError other_owner_error(std::uint32_t slot, std::uint64_t found_owner, std::uint64_t owner,
                               const KeySlotMessages& messages) {
  return store_corrupt(messages, fmt::format("{} {} holds {} {} not {}", messages.slot_label, slot,
                                   messages.owner_label, found_owner, owner));
}

Result<std::uint64_t, StorageError> next_live_generation(std::uint32_t slot,
                                                         std::uint64_t generation,
                                                         const KeySlotMessages& messages) {
  if (generation == kMaxU64)
    return std::unexpected(
        store_corrupt(messages, fmt::format("{} {} generation overflow", messages.generation_label, slot)));
  if (generation + 1 > kMaxBindingGeneration)
    return std::unexpected(store_corrupt(messages, fmt::format(
        "{} {} generation exceeds the database binding range", messages.generation_label, slot)));
  return generation + 1;
}

Result<std::uint32_t, StorageError> open_store_image(const std::string& path, KeyView mac_key,
                                                     std::uint32_t magic, std::uint64_t binding,
                                                     KeySlotImage& image,
                                                     const KeySlotMessages& messages) {
  if (image.size() < kKeySlotHeaderAreaSize)
    return std::unexpected(store_corrupt(messages, fmt::format("{} ('{}')", messages.too_small, path)));
  std::optional<KeySlotHeader> header = choose_header(
      mac_key, magic, binding, *copy_in_image(image, 0), *copy_in_image(image, kKeySlotCopySize));
  if (!header) return std::unexpected(no_valid_header(messages, path));
  const std::uint32_t count = usable_slot_count(header->slot_count, image.size());
  const std::uint64_t expected_size = key_slot_file_size(count);
  if (image.size() != expected_size) {
    // Bytes past every recorded slot are a growth never recorded: cut. A file
    // that ends before its recorded slots was cut short; its bytes may be the
    // only copy of a key, so only the image is.
    if (count == header->slot_count) ORV_CHECK(set_file_len(path, expected_size));
    image.resize(static_cast<std::size_t>(expected_size));
  }
  return count;
}

Result<std::uint32_t, StorageError> grow_store_file(const std::string& path, KeyView mac_key,
                                                    const std::optional<KeySlotHeader>& header,
                                                    std::uint64_t file_size,
                                                    std::uint32_t slot_count, std::uint32_t growth,
                                                    const KeySlotMessages& messages) {
  if (!header) return std::unexpected(store_corrupt(messages, messages.growth_no_header));
  if (header->header_generation == kMaxU64)
    return std::unexpected(store_corrupt(messages, messages.header_generation_overflow));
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
