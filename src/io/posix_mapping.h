// Thin wrappers over the POSIX memory-mapping calls of the file-backed page
// I/O: shared read-write maps of a file, a one-byte anonymous placeholder,
// unmapping, synchronous and asynchronous flushes and the system page size.
//
// Layer: io (platform part). Calls the C library only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/io_error.h"
#include "common/result.h"

namespace orvanta {

// Maps `length` bytes of the file from offset 0, shared and read-write.
Result<std::uint8_t*, IoError> map_file_shared(int fd, std::uint64_t length);
// Maps one anonymous private byte: the stand-in while a mapping is replaced,
// so that the mapping pointer never dangles.
Result<std::uint8_t*, IoError> map_placeholder();
// Unmaps [addr, addr + length); a length of 0 unmaps one byte. Failures are
// ignored: the address range is released or was never mapped.
void unmap(std::uint8_t* addr, std::uint64_t length) noexcept;
// msync with MS_SYNC over [addr, addr + length), the start rounded down to
// `page_size`: returns once the dirty pages of the range are on stable storage.
Result<void, IoError> flush_mapping_sync(std::uint8_t* addr, std::uint64_t length,
                                         std::size_t page_size);
// msync with MS_ASYNC: schedules write-back, reports nothing.
void flush_mapping_async(std::uint8_t* addr, std::uint64_t length, std::size_t page_size) noexcept;
// Maps the pages of [addr, addr + length) that the file's page cache holds or
// can read (MADV_POPULATE_READ), the start rounded down to `page_size`, so
// that reads of them take no page fault; a hint: failures (a system without
// the call) are ignored.
void populate_mapping_read(std::uint8_t* addr, std::uint64_t length, std::size_t page_size) noexcept;
// The system's memory page size (sysconf), read once per call site.
std::size_t system_page_size() noexcept;

}  // namespace orvanta
