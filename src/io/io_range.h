// Range arithmetic shared by the page I/O backends: every offset and end must
// stay within 0 .. 2^63 - 1, checked before a byte is touched.
//
// Layer: io (internal to the backends).
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"
#include "common/storage_error.h"
#include "io/page_io.h"

namespace orvanta {

// The Io error (invalid input) of an offset or end beyond 2^63 - 1.
StorageError io_range_error();

// offset + length, or the range error when it overflows or passes 2^63 - 1.
Result<std::uint64_t, StorageError> checked_end(std::uint64_t offset, std::uint64_t length);

// The largest item end of a batch (0 for an empty batch); any item out of range
// fails the whole batch.
Result<std::uint64_t, StorageError> batch_end(std::span<const PageIo::PageItem> items);
Result<std::uint64_t, StorageError> batch_end(std::span<const PageIo::PageRef> items);

// The end that write_at_with_byte needs: the larger of the range end and
// byte_offset + 1; the byte offset itself must lie below 2^63 - 1.
Result<std::uint64_t, StorageError> range_with_byte_end(std::uint64_t byte_offset,
                                                        std::uint64_t range_offset,
                                                        std::uint64_t range_length);

}  // namespace orvanta
