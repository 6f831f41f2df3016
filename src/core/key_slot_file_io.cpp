/*
 * Reads key records out of a key-slot file, writes record and header copies back, and builds the
 * bytes of a new store. Such a file is a header area followed by slots, each of them two 512-byte
 * copies, so that one damaged copy leaves another to choose. Batch reads take a descriptor from a
 * KeptReadFile, settle the usable slot count, then go through read_each_slot, which reads runs of
 * nearby slots and falls back to read_slot_at. An error of one slot stays in that slot's result,
 * while a failure to get the descriptor or a valid header ends the whole call. Nothing is kept at
 * file level: key, slot count and error texts come in with the call.
 */
#include "core/key_slot_file_io.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>

#include "core/descriptor_io.h"
#include "core/durable_file.h"
#include "core/fault_point.h"
#include "core/side_files.h"

namespace orvanta {

StorageError store_corrupt(std::string detail) {
  return StorageError::RegionStoreCorrupt{std::move(detail)};
}

namespace {

// The detail of the store of `messages`: one about the atom key store begins
// with "atom", which is how its message names that store.
std::string detail_of(const KeySlotMessages& messages, std::string detail) {
  // The string_view makes this a comparison of characters; two const char* would compare
  // addresses. A detail that already begins with "atom" is left as it is, so the store is never
  // named twice.
  if (messages.owner_label != std::string_view("atom") || detail.starts_with("atom"))
    return detail;
  return "atom key store: " + detail;
}

}  // namespace

StorageError store_corrupt(const KeySlotMessages& messages, std::string detail) {
  return StorageError::RegionStoreCorrupt{detail_of(messages, std::move(detail))};
}

// Both failures go into one text, so neither hides the other. The error kind is that of the write,
// not of the clean-up, so a caller that tests the kind sees why the write failed.
StorageError write_left_uncleaned(const KeySlotMessages& messages, const std::string& path,
                                  const StorageError& failure, std::string_view what,
                                  std::string_view cleanup) {
  if (const auto* io = failure.get_if<StorageError::Io>()) {
    return IoError::custom(io->error.kind,
                           fmt::format("the {} {} could not be written: {}; additionally failed "
                                       "to clean {}: {}",
                                       messages.store_label, path, io->error.display(), what,
                                       cleanup));
  }
  return store_corrupt(messages, fmt::format("{}; additionally failed to clean {}: {}",
                                             failure.message(), what, cleanup));
}

StorageError unwritable_store(const KeySlotMessages& messages, const std::string& path,
                              StorageError failure) {
  const auto* io = failure.get_if<StorageError::Io>();
  // An I/O error whose text already contains the path is passed on unchanged, which keeps the path
  // from appearing twice when a lower layer has named the file.
  if (io == nullptr || io->error.display().find(path) != std::string::npos) return failure;
  return IoError::custom(io->error.kind, fmt::format("the {} {} could not be written: {}",
                                                     messages.store_label, path,
                                                     io->error.display()));
}

StorageError damaged_record(const KeySlotMessages& messages, const std::string& path,
                            std::uint32_t slot) {
  return store_corrupt(messages,
                       fmt::format("{} {} of the {} '{}' is damaged: a copy of its record fails "
                                   "its check; nothing was written. Put back an undamaged copy "
                                   "of the store",
                                   messages.slot_label, slot, messages.store_label, path));
}

StorageError no_valid_header(const KeySlotMessages& messages, const std::string& path) {
  return store_corrupt(messages, fmt::format("{} in '{}'; put back an undamaged copy of the store",
                                             messages.no_valid_header, path));
}

StorageError slot_out_of_bounds(const KeySlotMessages& messages, std::uint32_t slot) {
  // The trailing true marks the error as out of bounds, so a caller can tell a slot beyond the
  // store from other corruption without reading the text.
  return StorageError::RegionStoreCorrupt{detail_of(messages, messages.out_of_bounds(slot)), true};
}

StorageError replaced_store(std::string_view label, const std::string& path,
                            std::string_view detail) {
  return IoError::custom(
      IoErrorKind::InvalidData,
      fmt::format("the {} {} was replaced while the database was open: {}; nothing was written "
                  "to it. Put back the file that was there, or close the database and open it "
                  "again to use the file now there",
                  label, path, detail));
}

std::string describe_record(const KeySlotRecord& record, const KeySlotMessages& messages) {
  switch (record.state) {
    case SlotState::Live:
      return fmt::format("a live key of {} {} at generation {}", messages.owner_label,
                         record.owner, record.generation);
    case SlotState::Tombstone:
      return fmt::format("a tombstone at generation {}", record.generation);
    case SlotState::Free:
      // Free leaves the switch and shares the final return, which also gives the function a result
      // for a state value outside the enumerators.
      break;
  }
  return fmt::format("a free record at generation {}", record.generation);
}

StorageError missing_store(std::string_view label, const std::string& path) {
  return IoError::custom(IoErrorKind::NotFound, fmt::format("{} '{}' is missing", label, path));
}

Result<FileDescriptor, IoError> open_key_slot_file(const std::string& path) {
  return open_regular_file(path, false);
}

Result<KeySlotImage, IoError> read_key_slot_file(const std::string& path) {
  FileDescriptor fd = ORV_TRY(open_key_slot_file(path));
  std::uint64_t length = ORV_TRY(file_length(fd.get()));
  KeySlotImage image;
  // The length only sizes the reservation. The loop below runs until a read returns 0 bytes, so a
  // file that grows or shrinks after the length was taken is still read to its actual end.
  image.reserve(static_cast<std::size_t>(length));
  std::uint8_t chunk[8192];
  for (;;) {
    std::size_t got = ORV_TRY(read_some(fd.get(), chunk));
    if (got == 0) return image;
    image.insert(image.end(), chunk, chunk + got);
  }
}

std::optional<KeySlotCopyView> copy_in_image(const KeySlotImage& image, std::uint64_t offset) {
  // The offset is compared first because the subtraction is unsigned and would wrap for an offset
  // past the end. With a 1300-byte image and offset 1024, 276 bytes are left, fewer than 512, so
  // there is no copy.
  if (offset > image.size() || image.size() - offset < kKeySlotCopySize) return std::nullopt;
  // The view borrows the image's bytes: the image must outlive it and must not be resized while it
  // is in use.
  return KeySlotCopyView(image.data() + offset, kKeySlotCopySize);
}

Result<KeySlotCopy, IoError> read_copy_at(int fd, std::uint64_t offset) {
  KeySlotCopy copy{};
  ORV_CHECK(read_exact_at(fd, offset, copy));
  return copy;
}

Result<void, IoError> write_key_slot_copy(const std::string& path, std::uint64_t offset,
                                          const KeySlotCopy& copy) {
  // The fault point comes before the file is touched, so an injected failure leaves the stored
  // copy as it was.
  ORV_CHECK(fault_point("key_slot.write_copy"));
  return write_file_at(path, offset, std::span<const std::uint8_t, kKeySlotCopySize>(copy));
}

Result<void, IoError> write_copies_synced(const std::string& path,
                                          std::span<const CopyWrite> writes) {
  ORV_CHECK(fault_point("key_slot.write_copies"));
  FileDescriptor fd = ORV_TRY(open_regular_file(path, true));
  // Copies are written in the order given but flushed once, after the last. Success means all of
  // them were flushed; an error may leave earlier ones already written, and a crash before the
  // flush may keep any part of them. Writes that depend on an order on disk need separate calls.
  for (const CopyWrite& write : writes) {
    ORV_CHECK(seek_to(fd.get(), write.offset));
    ORV_CHECK(write_all(fd.get(), write.image));
  }
  return full_sync(fd.get());
}

Result<void, IoError> before_read_back() { return fault_point("key_slot.read_back"); }

std::vector<std::uint8_t> blank_slots(KeyView mac_key, std::uint32_t slot_count) {
  // The blank record is encoded once and repeated, since its bytes depend on the key alone and not
  // on the slot number.
  KeySlotCopy blank = blank_record(mac_key);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(kKeySlotSize) * slot_count);
  // The 64-bit factor keeps the doubled count from wrapping for counts of 2^31 and above. Three
  // slots give 6 copies, or 3072 bytes.
  for (std::uint64_t i = 0; i < 2ULL * slot_count; ++i)
    bytes.insert(bytes.end(), blank.begin(), blank.end());
  return bytes;
}

std::vector<std::uint8_t> fresh_store_image(KeyView mac_key, std::uint32_t magic,
                                            std::uint64_t binding, std::uint32_t slot_count) {
  KeySlotHeader header;
  header.magic = magic;
  header.binding = binding;
  header.slot_count = slot_count;
  // Both header copies start at generation 1 with equal bytes, so choose_header settles the tie
  // for copy 0 and either copy can stand in for the other.
  header.header_generation = 1;
  KeySlotCopy encoded = encode_header(mac_key, header);
  std::vector<std::uint8_t> image(encoded.begin(), encoded.end());
  image.insert(image.end(), encoded.begin(), encoded.end());
  // For 4 slots the image is 1024 header bytes plus 4096 slot bytes, 5120 in all, from which
  // usable_slot_count gets 5120 / 1024 - 1 = 4 again.
  std::vector<std::uint8_t> slots = blank_slots(mac_key, slot_count);
  image.insert(image.end(), slots.begin(), slots.end());
  return image;
}

Result<ChosenRecord, StorageError> read_slot_at(int fd, KeyView mac_key, std::uint32_t slot,
                                                std::uint32_t slot_count,
                                                const KeySlotMessages& messages) {
  if (slot >= slot_count) return std::unexpected(slot_out_of_bounds(messages, slot));
  // The two copies lie side by side: one read serves both (batch readers
  // call this once per slot, so the syscall count matters).
  static_assert(kKeySlotSize == 2 * kKeySlotCopySize);
  std::array<std::uint8_t, kKeySlotSize> both{};
  // A file that ends before the slot is shorter than the count kept for it
  // (an older, smaller copy of the store put back): the slot is out of
  // bounds of that file, as a check of the whole file would find it.
  if (!ORV_TRY(read_exact_at_or_end(fd, record_copy_offset(slot, 0), both)))
    return std::unexpected(slot_out_of_bounds(messages, slot));
  const KeySlotCopyView copy0(both.data(), kKeySlotCopySize);
  const KeySlotCopyView copy1(both.data() + kKeySlotCopySize, kKeySlotCopySize);
  // The result also tells which copy was chosen, which the batch readers drop.
  std::optional<ChosenRecord> chosen = choose_record_copy(mac_key, copy0, copy1);
  if (!chosen) return std::unexpected(store_corrupt(messages, messages.no_valid_copy(slot)));
  return *chosen;
}

namespace {

// Requested slots this close together are read as one run: reading through
// a few unrequested slots costs less than another system call. A run's
// buffer is capped so a scattered batch never reads the whole file.
constexpr std::uint32_t kMaxRunGapSlots = 8;
constexpr std::uint64_t kMaxRunSlots = 256;  // 256 KiB of records

// The record of `slot` from its two copies at `both` (2 x 512 bytes).
SlotReadResult choose_in_run(const HmacState& keyed, std::uint32_t slot, const std::uint8_t* both,
                             const KeySlotMessages& messages) {
  if (Result<void, IoError> fault = fault_point("key_slot.read_record"); !fault)
    return std::unexpected(StorageError(std::move(fault).error()));
  const KeySlotCopyView copy0(both, kKeySlotCopySize);
  const KeySlotCopyView copy1(both + kKeySlotCopySize, kKeySlotCopySize);
  std::optional<ChosenRecord> chosen = choose_record_copy(keyed, copy0, copy1);
  if (!chosen) return std::unexpected(store_corrupt(messages, messages.no_valid_copy(slot)));
  return chosen->record;
}

// One result per requested slot, in request order. The in-bounds slots are
// visited in ascending order and read in runs (one positioned read per
// run); a run whose read fails is read again slot by slot, so each slot
// still gets exactly the outcome a read of its own gives.
std::vector<SlotReadResult> read_each_slot(int fd, KeyView mac_key, std::uint32_t slot_count,
                                           std::span<const std::uint32_t> slots,
                                           const KeySlotMessages& messages) {
  // Indexed by position in the request, not by slot number, so the results can be filled in any
  // order and repeated slots each have an entry.
  std::vector<std::optional<SlotReadResult>> found(slots.size());
  // Holds positions in `slots`, not slot numbers. For slots {5, 900, 7, 5} and a count of 100,
  // position 1 is answered at once as out of bounds and the sorted order is 0, 3, 2, standing for
  // slots 5, 5, 7.
  std::vector<std::size_t> order;
  order.reserve(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i] < slot_count) {
      order.push_back(i);
    } else {
      found[i].emplace(std::unexpected(slot_out_of_bounds(messages, slots[i])));
    }
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // The position breaks ties, so repeated slots sort in a fixed order next to each other. Their
    // gap of 0 puts them in one run unless the run is full.
    return slots[a] != slots[b] ? slots[a] < slots[b] : a < b;
  });
  std::vector<std::uint8_t> run;
  // Keyed once for the whole batch; each MAC check works on a copy of this state instead of
  // setting up the key again.
  const HmacState keyed(mac_key);
  for (std::size_t begin = 0; begin < order.size();) {
    const std::uint32_t first = slots[order[begin]];
    std::size_t end = begin + 1;
    // The unsigned differences cannot wrap because the slots are in ascending order. The second
    // condition limits a run to 256 slots, counting the unrequested ones in between.
    while (end < order.size() && slots[order[end]] - slots[order[end - 1]] <= kMaxRunGapSlots &&
           slots[order[end]] - first < kMaxRunSlots)
      ++end;
    const std::uint32_t last = slots[order[end - 1]];
    // Covers every slot from first to last. Slots 5, 5, 7 need 3 * 1024 = 3072 bytes, and slot 7
    // is then found at byte 2048.
    run.resize(static_cast<std::size_t>(last - first + 1) * kKeySlotSize);
    if (read_exact_at(fd, record_copy_offset(first, 0), run)) {
      for (std::size_t at = begin; at < end; ++at) {
        const std::uint32_t slot = slots[order[at]];
        found[order[at]].emplace(choose_in_run(
            keyed, slot, run.data() + static_cast<std::size_t>(slot - first) * kKeySlotSize,
            messages));
      }
    } else {
      // A run can fail as a whole because the file ends inside it, though its earlier slots are
      // still readable. Reading them singly gives those their records and only the unreadable ones
      // an error.
      for (std::size_t at = begin; at < end; ++at) {
        Result<ChosenRecord, StorageError> chosen =
            read_slot_at(fd, mac_key, slots[order[at]], slot_count, messages);
        if (chosen)
          found[order[at]].emplace(chosen->record);
        else
          found[order[at]].emplace(std::unexpected(std::move(chosen).error()));
      }
    }
    begin = end;
  }
  std::vector<SlotReadResult> results;
  results.reserve(slots.size());
  // No entry is empty here: out-of-bounds positions were filled while sorting them out, and every
  // position in `order` by one of the two branches above. A new path through the loop must fill
  // its entries too, or this dereference is undefined.
  for (std::optional<SlotReadResult>& result : found) results.push_back(std::move(*result));
  return results;
}

}  // namespace

namespace {

// The kept descriptor of the store at `path`; a failure of the system's other
// than a missing file names the store.
Result<int, StorageError> descriptor_named(KeptReadFile& file, const std::string& path) {
  Result<int, IoError> fd = file.descriptor(path);
  if (fd) return *fd;
  // A missing file keeps its plain error, so callers can still recognise it by its kind.
  if (fd.error().kind == IoErrorKind::NotFound) return std::unexpected(StorageError(fd.error()));
  return std::unexpected(StorageError(naming_file(fd.error(), "cannot read", path)));
}

}  // namespace

Result<std::vector<SlotReadResult>, StorageError> read_slots_of_file(
    KeptReadFile& file, const std::string& path, KeyView mac_key, std::uint32_t slot_count,
    std::span<const std::uint32_t> slots, const KeySlotMessages& messages) {
  // The descriptor comes from `file` and is used here without being closed.
  const int fd = ORV_TRY(descriptor_named(file, path));
  return read_each_slot(fd, mac_key, slot_count, slots, messages);
}

Result<std::vector<SlotReadResult>, StorageError> read_slots_of_unopened_file(
    KeptReadFile& file, const std::string& path, std::uint32_t magic, std::uint64_t binding,
    KeyView mac_key, std::span<const std::uint32_t> slots, const KeySlotMessages& messages) {
  const int fd = ORV_TRY(descriptor_named(file, path));
  // The copies are read at bytes 0 and 512. A file that ends before byte 1024 therefore fails with
  // an I/O error here and does not reach the no-valid-header case.
  KeySlotCopy copy0 = ORV_TRY(read_copy_at(fd, 0));
  KeySlotCopy copy1 = ORV_TRY(read_copy_at(fd, kKeySlotCopySize));
  std::optional<KeySlotHeader> header = choose_header(mac_key, magic, binding, copy0, copy1);
  if (!header) return std::unexpected(no_valid_header(messages, path));
  std::uint64_t size = ORV_TRY(file_length(fd));
  // The header may promise more slots than the file holds. Lowering the count first lets requests
  // for the absent ones be answered as out of bounds without a read.
  std::uint32_t count = usable_slot_count(header->slot_count, size);
  return read_each_slot(fd, mac_key, count, slots, messages);
}

}  // namespace orvanta
