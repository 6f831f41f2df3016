// Page-body blocks: where counted page bodies live (page layer).
//
// A counted body (reference count and 8160-byte page in one block) is the
// unit every page map, savepoint and cache holds. Loads and splits make and
// drop them by the thousand, and the general heap serves them poorly: each
// needs a 64-byte-aligned block of 8 KiB, which its aligned path finds slowly,
// and fresh heap memory is faulted in 4 KiB at a time. Blocks come instead
// from 2 MiB chunks mapped for the purpose (huge pages where the system grants
// them), each carved on demand and given back to the system once all its
// blocks are free and enough other empty chunks are kept.
//
// Thread-safe: a body may be dropped by any thread. Sanitizer builds use the
// general heap, so that use after free stays detectable.
#pragma once

#include <cstddef>
#include <new>

namespace orvanta {

namespace page_arena {

// The largest block served from chunks, and its alignment.
inline constexpr std::size_t kBlockSize = 8256;
inline constexpr std::size_t kBlockAlign = 64;

// A block of at most kBlockSize bytes aligned to kBlockAlign, or throws
// std::bad_alloc.
void* allocate_block();
void free_block(void* block) noexcept;

// Chunks mapped now, and the blocks handed out of them (for tests and benches).
struct Stats {
  std::size_t chunks = 0;
  std::size_t blocks_in_use = 0;
};
Stats stats();

}  // namespace page_arena

// The allocator of counted page bodies (std::allocate_shared): one object of a
// type that fits a block takes a block; anything else the aligned heap.
template <class T>
struct PageBlockAllocator {
  using value_type = T;

  PageBlockAllocator() noexcept = default;
  template <class U>
  PageBlockAllocator(const PageBlockAllocator<U>&) noexcept {}

  static constexpr bool kFits =
      sizeof(T) <= page_arena::kBlockSize && alignof(T) <= page_arena::kBlockAlign;

  T* allocate(std::size_t n) {
    if (kFits && n == 1) return static_cast<T*>(page_arena::allocate_block());
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (kFits && n == 1) {
      page_arena::free_block(p);
      return;
    }
    ::operator delete(p, n * sizeof(T), std::align_val_t(alignof(T)));
  }

  template <class U>
  bool operator==(const PageBlockAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace orvanta
