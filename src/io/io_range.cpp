/*
 * Computes the end offsets that the backends need before they grow or touch storage, with
 * checked_end as the one place where offset and length are added. The batch and byte variants
 * build on it and pass its error on.
 */
#include "io/io_range.h"

#include <algorithm>

namespace orvanta {

StorageError io_range_error() {
  return IoError::custom(IoErrorKind::InvalidInput, "I/O range exceeds the addressable byte range");
}

// Compares length with the room left after offset, so the sum cannot wrap: at offset kMaxEnd a
// length of 0 passes and 1 fails.
Result<std::uint64_t, StorageError> checked_end(std::uint64_t offset, std::uint64_t length) {
  if (offset > PageIo::kMaxEnd || length > PageIo::kMaxEnd - offset)
    return std::unexpected(io_range_error());
  return offset + length;
}

namespace {

template <class Item>
Result<std::uint64_t, StorageError> largest_end(std::span<const Item> items) {
  std::uint64_t end = 0;
  for (const Item& item : items) {
    std::uint64_t e = ORV_TRY(checked_end(item.offset, PageIo::kPageSlotSize));
    end = std::max(end, e);
  }
  return end;
}

}  // namespace

Result<std::uint64_t, StorageError> batch_end(std::span<const PageIo::PageItem> items) {
  return largest_end(items);
}

Result<std::uint64_t, StorageError> batch_end(std::span<const PageIo::PageRef> items) {
  return largest_end(items);
}

Result<std::uint64_t, StorageError> range_with_byte_end(std::uint64_t byte_offset,
                                                        std::uint64_t range_offset,
                                                        std::uint64_t range_length) {
  std::uint64_t end = ORV_TRY(checked_end(range_offset, range_length));
  // Equality fails too, because the byte needs one position after its offset. Byte 20 with the
  // range 32..272 gives 272.
  if (byte_offset >= PageIo::kMaxEnd) return std::unexpected(io_range_error());
  return std::max(end, byte_offset + 1);
}

}  // namespace orvanta
