#include "common/large_mapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace orvanta {
namespace {

std::uintptr_t system_page() { return static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE)); }

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// Under the address checker every large buffer is a heap block of exactly the
// size asked for, so that a read or write past its end meets the checker's
// guard zone instead of the slack of a mapping. The start keeps at least the
// system page's alignment, so page-wise release works on the same pages.
void* map_large(std::size_t bytes, std::size_t alignment) noexcept {
  void* memory = nullptr;
  const std::size_t align = std::max<std::size_t>(alignment, system_page());
  if (posix_memalign(&memory, align, bytes == 0 ? 1 : bytes) != 0) return nullptr;
  std::memset(memory, 0, bytes);
  return memory;
}

void unmap_large(void* memory, std::size_t) noexcept { std::free(memory); }
#else
void* map_large(std::size_t bytes, std::size_t alignment) noexcept {
  // A larger alignment than the mapping's own is made by mapping enough to
  // hold an aligned range and returning both ends.
  const std::size_t extra = alignment > 1 ? alignment : 0;
  if (bytes + extra < bytes) return nullptr;
  void* raw = mmap(nullptr, bytes + extra, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto start = reinterpret_cast<std::uintptr_t>(raw);
  if (extra != 0) {
    const std::uintptr_t aligned = (start + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
    const std::uintptr_t end = start + bytes + extra;
    if (aligned > start) munmap(raw, aligned - start);
    if (end > aligned + bytes) munmap(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
    start = aligned;
  }
  void* memory = reinterpret_cast<void*>(start);
  (void)madvise(memory, bytes, MADV_HUGEPAGE);  // advisory
  return memory;
}

void unmap_large(void* memory, std::size_t bytes) noexcept {
  if (memory != nullptr) munmap(memory, bytes);
}
#endif

void release_large_pages(void* memory, std::size_t bytes) noexcept {
  const std::uintptr_t page = system_page();
  const auto start = reinterpret_cast<std::uintptr_t>(memory);
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  const std::uintptr_t end = (start + bytes) & ~(page - 1);
  if (end <= first) return;
#if defined(__SANITIZE_ADDRESS__)
  // A heap block cannot give pages back; it reads as zeros again all the same.
  std::memset(reinterpret_cast<void*>(first), 0, end - first);
#else
  (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
#endif
}

}  // namespace orvanta
