/*
 * Keeps a file of fixed-position slots, each holding two copies of a record, and hands out slots
 * that are free for reuse. Opening either creates the file or scans every slot, filling two views
 * in memory: the free list that claim_slot draws on, and the last known generation of each slot.
 * Claims, growth and note_written keep those views in step with the file, and check_claimed and
 * check_unchanged compare them with what is on disk to notice that the file was swapped for
 * another.
 */
#include "core/atom_store.h"

#include <fmt/core.h>

#include <algorithm>

#include "core/durable_file.h"

namespace orvanta {
namespace {

// Above this a growth by 256 slots would leave the u32 slot count.
constexpr std::uint32_t kMaxCountBeforeGrowth = 4294967039U;

}  // namespace

// The initialisers are matched to fields by position, so the order here must follow the struct's;
// two neighbouring entries have the same text and would hide a swap.
const KeySlotMessages kAtomSlotMessages = {
    [](std::uint32_t slot) { return fmt::format("atom slot {} out of bounds", slot); },
    [](std::uint32_t slot) { return fmt::format("atom slot {}: no valid copy", slot); },
    "no valid atom-store header copy (wrong key or corrupt store)",
    "atom store smaller than header",
    "no valid atom-store header copy",
    "atom-store header generation overflow",
    "atom key store",
    "atom slot",
    "atom slot",
    "atom",
};

// Touches no file and leaves generations_ empty; open fills it before handing the store out.
AtomKeyStore::AtomKeyStore(std::string path, std::uint64_t binding, KeyView mac_key,
                           std::uint32_t slot_count)
    : path_(std::move(path)), binding_(binding), mac_key_(mac_key), slot_count_(slot_count) {}

Result<AtomKeyStore, StorageError> AtomKeyStore::open(std::string path, std::uint64_t binding,
                                                      KeyView mac_key, bool create) {
  StoreFile file = ORV_TRY(open_store_file(path, mac_key, kAtomStoreMagic, binding,
                                           kAtomStoreInitialSlots, create, kAtomSlotMessages));
  // The path is moved from only here, after open_store_file has used it.
  AtomKeyStore store(std::move(path), binding, mac_key, file.slot_count);
  if (file.created) {
    store.generations_.assign(file.slot_count, 0);
    // Pushed from the highest down because claim_slot takes from the back: slot 0 is claimed
    // first.
    for (std::uint32_t slot = file.slot_count; slot-- > 0;) store.push_free_slot(slot, 0);
  } else {
    ORV_CHECK(store.scan_at_open(file.image));
  }
  return store;
}

// Validates every slot, collects the reusable ones and rewrites, in one batch,
// every sibling of a Tombstone that is not a Tombstone itself.
Result<void, StorageError> AtomKeyStore::scan_at_open(const KeySlotImage& image) {
  std::vector<CopyWrite> scrubs;
  std::vector<std::uint32_t> scrubbed_slots;
  generations_.assign(slot_count_, 0);
  for (std::uint32_t slot = 0; slot < slot_count_; ++slot) {
    std::optional<KeySlotCopyView> copy0 = copy_in_image(image, record_copy_offset(slot, 0));
    std::optional<KeySlotCopyView> copy1 = copy_in_image(image, record_copy_offset(slot, 1));
    if (!copy0 || !copy1)
      return std::unexpected(slot_out_of_bounds(kAtomSlotMessages, slot));
    // One slot with no valid copy fails the whole open, unlike check_unchanged, which passes over
    // such a slot.
    ChosenRecord chosen = ORV_TRY(verify_slot_record(slot, *copy0, *copy1));
    const KeySlotRecord& record = chosen.record;
    generations_[slot] = record.generation;
    // A slot whose generation has reached the maximum stays out of the free list for good, as it
    // has no higher generation left for another use.
    if (record.state != SlotState::Live && record.generation < kMaxBindingGeneration)
      push_free_slot(slot, record.generation);
    if (record.state != SlotState::Tombstone) continue;
    std::optional<KeySlotRecord> other =
        decode_slot_copy(mac(), chosen.copy == 0 ? *copy1 : *copy0);
    // A sibling that does not decode falls through and is rewritten as well, not just one that
    // holds another state.
    if (other && other->state == SlotState::Tombstone) continue;
    // The sibling is the copy not chosen: with copy 1 chosen, 1 - 1 gives copy 0. It gets the
    // chosen record's generation, so both copies end up agreeing.
    scrubs.push_back(
        {record_copy_offset(slot, 1 - chosen.copy), tombstone_record(mac(), record.generation)});
    scrubbed_slots.push_back(slot);
  }
  if (!scrubs.empty()) {
    ORV_CHECK(write_copies_synced(path_, scrubs));
    ORV_CHECK(before_read_back());
    // The file is read afresh, because `image` predates the writes and could not show whether they
    // reached it.
    KeySlotImage after = ORV_TRY(read_key_slot_file(path_));
    // scrubs and scrubbed_slots are filled together, so index i means the same slot in both.
    for (std::size_t i = 0; i < scrubs.size(); ++i) {
      std::optional<KeySlotCopyView> copy = copy_in_image(after, scrubs[i].offset);
      std::optional<KeySlotRecord> record = copy ? decode_slot_copy(mac(), *copy) : std::nullopt;
      if (!record || record->state != SlotState::Tombstone)
        return std::unexpected(store_corrupt(kAtomSlotMessages,
            fmt::format("open scrub of atom slot {} did not persist", scrubbed_slots[i])));
    }
  }
  // The scan pushed slots in ascending order; reversing turns 2, 5, 9 into 9, 5, 2, so the lowest
  // is claimed first, as in a new store.
  std::reverse(free_.begin(), free_.end());
  return {};
}

Result<ChosenRecord, StorageError> AtomKeyStore::verify_slot_record(std::uint32_t slot,
                                                                    KeySlotCopyView copy0,
                                                                    KeySlotCopyView copy1) const {
  std::optional<ChosenRecord> chosen = choose_record_copy(mac(), copy0, copy1);
  if (!chosen) return std::unexpected(store_corrupt(kAtomSlotMessages, kAtomSlotMessages.no_valid_copy(slot)));
  return *chosen;
}

Result<ChosenRecord, StorageError> AtomKeyStore::read_slot(int fd, std::uint32_t slot) const {
  return read_slot_at(fd, mac(), slot, slot_count_, kAtomSlotMessages);
}

Result<KeySlotCopy, StorageError> AtomKeyStore::read_copy(std::uint64_t offset) const {
  FileDescriptor fd = ORV_TRY(open_key_slot_file(path_));
  return ORV_TRY(read_copy_at(fd.get(), offset));
}

// free_ gives the order of reuse and listed_ the generation of each slot in it; both must hold the
// same slots. A slot already listed is left as it was, with its first generation, so it cannot be
// claimed twice.
void AtomKeyStore::push_free_slot(std::uint32_t slot, std::uint64_t generation) {
  if (generation >= kMaxBindingGeneration) return;
  if (!listed_.try_emplace(slot, generation).second) return;
  free_.push_back(slot);
  if (slot < generations_.size()) generations_[slot] = generation;
}

Result<ClaimedSlot, StorageError> AtomKeyStore::claim_slot() {
  // A successful growth lists the new slots, so free_ has an entry to take below.
  if (free_.empty()) ORV_CHECK(grow());
  const std::uint32_t slot = free_.back();
  free_.pop_back();
  const auto listed = listed_.find(slot);
  // Copied out before the erase, which invalidates the iterator.
  const ClaimedSlot claimed{slot, listed->second};
  listed_.erase(listed);
  return claimed;
}

// Compares the record found on disk with the claim: a live record, or a free one at another
// generation, means the file is not as this engine left it, and writing there could overwrite a
// key in use.
Result<void, StorageError> AtomKeyStore::check_claimed(const ClaimedSlot& claimed,
                                                       const KeySlotRecord& found) const {
  if (found.state != SlotState::Live && found.generation == claimed.generation) return {};
  return std::unexpected(replaced_store(
      kAtomSlotMessages.store_label, path_,
      fmt::format("atom slot {} holds {} where this engine left a free slot at generation {}",
                  claimed.slot, describe_record(found, kAtomSlotMessages), claimed.generation)));
}

// Without this after a write, check_unchanged would take the engine's own new generation for a
// replaced file. It does not alter the free list.
void AtomKeyStore::note_written(std::uint32_t slot, std::uint64_t generation) {
  if (slot < generations_.size()) generations_[slot] = generation;
}

Result<void, StorageError> AtomKeyStore::check_unchanged() const {
  const auto replaced = [&](std::string detail) {
    return std::unexpected(replaced_store(kAtomSlotMessages.store_label, path_, detail));
  };
  const KeySlotImage image = ORV_TRY(read_key_slot_file(path_));
  std::optional<KeySlotCopyView> copy0 = copy_in_image(image, 0);
  std::optional<KeySlotCopyView> copy1 = copy_in_image(image, kKeySlotCopySize);
  std::optional<KeySlotHeader> header;
  if (copy0 && copy1) header = choose_header(mac(), kAtomStoreMagic, binding_, *copy0, *copy1);
  if (!header) return replaced("it has no valid header for this database");
  const std::uint32_t held = usable_slot_count(header->slot_count, image.size());
  // Extra slots are accepted, only a shortfall is refused. The loop below dereferences both copies
  // of each slot untested and relies on this bound.
  if (held < slot_count_)
    return replaced(fmt::format("it holds {} slots where this engine left {}", held, slot_count_));
  for (std::uint32_t slot = 0; slot < slot_count_; ++slot) {
    const std::optional<ChosenRecord> chosen =
        choose_record_copy(mac(), *copy_in_image(image, record_copy_offset(slot, 0)),
                           *copy_in_image(image, record_copy_offset(slot, 1)));
    // A slot damaged in place says nothing of which file this is; its own
    // reads and writes refuse it.
    if (!chosen) continue;
    // With one copy damaged, the surviving one may simply be older, so a differing generation is
    // reported as damage and not as a replaced file. This test must precede the next, which would
    // match too.
    if (chosen->record.generation != generations_[slot] && chosen->record.other_copy_damaged)
      return std::unexpected(damaged_record(kAtomSlotMessages, path_, slot));
    if (chosen->record.generation != generations_[slot])
      return replaced(fmt::format("atom slot {} holds {} where this engine left generation {}",
                                  slot, describe_record(chosen->record, kAtomSlotMessages),
                                  generations_[slot]));
  }
  return {};
}

Result<void, StorageError> AtomKeyStore::grow() {
  // At exactly 4294967039 slots, adding 256 gives 4294967295, the largest u32, so that count may
  // still grow.
  if (slot_count_ > kMaxCountBeforeGrowth)
    return std::unexpected(store_corrupt(kAtomSlotMessages, "atom-store slot count overflow"));
  FileDescriptor fd = ORV_TRY(open_key_slot_file(path_));
  KeySlotCopy copy0 = ORV_TRY(read_copy_at(fd.get(), 0));
  KeySlotCopy copy1 = ORV_TRY(read_copy_at(fd.get(), kKeySlotCopySize));
  std::uint64_t size = ORV_TRY(file_length(fd.get()));
  fd.reset();
  std::optional<KeySlotHeader> header =
      choose_header(mac(), kAtomStoreMagic, binding_, copy0, copy1);
  // An error here returns before any member changes, so the store keeps its old count and free
  // list.
  const std::uint32_t grown = ORV_TRY(grow_store_file(path_, mac(), header, size, slot_count_,
                                                       kAtomStoreGrowthSlots, kAtomSlotMessages));
  // Resized before the pushes, since push_free_slot records a generation only for slots within the
  // vector.
  generations_.resize(grown, 0);
  // The loop ends at the old count, so slot_count_ is updated after it. Growing from 512 to 768
  // pushes 767 down to 512, and 512 is claimed next.
  for (std::uint32_t slot = grown; slot-- > slot_count_;) push_free_slot(slot, 0);
  slot_count_ = grown;
  return {};
}

Result<std::vector<SlotReadResult>, StorageError> AtomKeyStore::read_slots(
    KeptReadFile& file, std::span<const std::uint32_t> slots) const {
  return read_slots_of_file(file, path_, mac(), slot_count_, slots, kAtomSlotMessages);
}

// Needs no AtomKeyStore, so no scan has run and no slot count is known; the caller supplies the
// binding and key that an open store would hold.
Result<std::vector<SlotReadResult>, StorageError> AtomKeyStore::read_slots_unopened(
    KeptReadFile& file, const std::string& path, std::uint64_t binding, KeyView mac_key,
    std::span<const std::uint32_t> slots) {
  return read_slots_of_unopened_file(file, path, kAtomStoreMagic, binding, mac_key, slots,
                                     kAtomSlotMessages);
}

}  // namespace orvanta
