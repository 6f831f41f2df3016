/*
 * Builds the default page operations from read_at, write_at, write_pages and sync, which
 * implementations supply, and picks the length a file grows to before a commit. The defaults call
 * each other virtually, so overriding read_page also changes what read_page_in_place, and through
 * it read_page_for, delivers.
 */
#include "io/page_io.h"

#include <algorithm>

#include "io/io_range.h"

namespace orvanta {

Result<void, StorageError> PageIo::read_page(std::uint64_t offset,
                                             std::span<std::uint8_t, kPageSlotSize> dest) {
  return read_at(offset, dest);
}

Result<void, StorageError> PageIo::read_page_in_place(std::uint64_t offset, SlotReader& reader) {
  PageSlot slot;  // ciphertext: nothing here needs wiping
  // A failed read returns here, so the reader is not handed a partly filled slot.
  ORV_CHECK(read_page(offset, slot));
  reader.read(slot);
  return {};
}

Result<void, StorageError> PageIo::read_page_for(std::uint64_t offset, SlotReader& reader,
                                                ReadPattern) {
  return read_page_in_place(offset, reader);
}

Result<void, StorageError> PageIo::write_page(std::uint64_t offset,
                                              std::span<const std::uint8_t, kPageSlotSize> slot) {
  return write_at(offset, slot);
}

Result<void, StorageError> PageIo::write_pages_synced(std::span<const PageItem> items) {
  ORV_CHECK(write_pages(items));
  return sync();
}

Result<void, StorageError> PageIo::write_deferred(std::uint64_t offset,
                                                 std::shared_ptr<const DeferredSlot> page) {
  PageSlot slot;
  page->seal(slot);
  return write_page(offset, slot);
}

namespace {

constexpr std::uint64_t kMiB = 1048576;

// How far to grow a file of `size` bytes that must grow at all.
std::uint64_t growth_step(std::uint64_t size) {
  if (size < 4 * kMiB) return kMiB;
  if (size < 64 * kMiB) return 4 * kMiB;
  // Keeps the step from shrinking past 1 GiB, where 1% is only about 10 MiB: 16 MiB holds until
  // about 1.56 GiB.
  if (size < 1024 * kMiB || size / 100 <= 16 * kMiB) return 16 * kMiB;
  return size / 100;
}

}  // namespace

Result<void, StorageError> grow_file_for_write(PageIo& io, std::uint64_t last_page_offset) {
  std::uint64_t size = ORV_TRY(io.file_size());
  std::uint64_t end = ORV_TRY(checked_end(last_page_offset, PageIo::kPageSlotSize));
  if (size >= end) return {};
  // Saturate rather than wrap near 2^63; set_len refuses what is out of range.
  std::uint64_t step = growth_step(size);
  std::uint64_t stepped = size > PageIo::kMaxEnd - step ? PageIo::kMaxEnd : size + step;
  // The page's end wins when one step falls short: a 1 MiB file that needs 3 MiB grows to 3, not
  // 2.
  return io.set_len(std::max(end, stepped));
}

}  // namespace orvanta
