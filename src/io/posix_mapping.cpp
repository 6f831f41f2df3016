/*
 * Creates, flushes and releases memory maps, handing them out as raw pointers. No length is
 * recorded here, so the caller must keep it and pass it back to unmap. The flush and populate
 * calls share one alignment step, because msync and madvise refuse a start that is not on a page
 * boundary.
 */
#include "io/posix_mapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

namespace orvanta {
namespace {

// The range [addr, addr + length) widened to start on a page boundary.
struct AlignedRange {
  void* start;
  std::size_t length;
};

// The length grows by as much as the start moves back, so the end stays put. With 4096-byte pages,
// address 0x5010 and length 100 give 0x5000 and 116. A page size of 0 skips the modulo and leaves
// the start alone.
AlignedRange align_down(std::uint8_t* addr, std::uint64_t length, std::size_t page_size) {
  auto a = reinterpret_cast<std::uintptr_t>(addr);
  std::uintptr_t lead = page_size == 0 ? 0 : a % page_size;
  return {reinterpret_cast<void*>(a - lead), static_cast<std::size_t>(length) + lead};
}

}  // namespace

Result<std::uint8_t*, IoError> map_file_shared(int fd, std::uint64_t length) {
  if (length == 0 || length > std::numeric_limits<std::size_t>::max())
    return std::unexpected(IoError::from_errno(EINVAL));
  // Touching a page wholly past the end of the file raises SIGBUS, so the file must be sized
  // before its map is used.
  void* p = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ | PROT_WRITE, MAP_SHARED,
                   fd, 0);
  if (p == MAP_FAILED) return std::unexpected(IoError::last_os_error());
  return static_cast<std::uint8_t*>(p);
}

Result<std::uint8_t*, IoError> map_placeholder() {
  void* p = ::mmap(nullptr, 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return std::unexpected(IoError::last_os_error());
  return static_cast<std::uint8_t*>(p);
}

void unmap(std::uint8_t* addr, std::uint64_t length) noexcept {
  if (addr == nullptr) return;
  ::munmap(addr, length == 0 ? 1 : static_cast<std::size_t>(length));
}

Result<void, IoError> flush_mapping_sync(std::uint8_t* addr, std::uint64_t length,
                                         std::size_t page_size) {
  AlignedRange r = align_down(addr, length, page_size);
  if (::msync(r.start, r.length, MS_SYNC) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

void flush_mapping_async(std::uint8_t* addr, std::uint64_t length, std::size_t page_size) noexcept {
  AlignedRange r = align_down(addr, length, page_size);
  ::msync(r.start, r.length, MS_ASYNC);
}

void populate_mapping_read(std::uint8_t* addr, std::uint64_t length, std::size_t page_size) noexcept {
#ifndef MADV_POPULATE_READ
  constexpr int MADV_POPULATE_READ = 22;  // Linux 5.14; older systems refuse it
#endif
  // Returns before the alignment, which would otherwise turn an empty range at 0x5010 into 16
  // bytes.
  if (length == 0) return;
  AlignedRange r = align_down(addr, length, page_size);
  (void)::madvise(r.start, r.length, MADV_POPULATE_READ);
}

std::size_t system_page_size() noexcept {
  long n = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 when it fails; 4096 then stands in.
  return n > 0 ? static_cast<std::size_t>(n) : 4096;
}

}  // namespace orvanta
