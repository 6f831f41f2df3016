// A std::vector whose every allocation is overwritten with zeros before it is
// returned to the heap: for vectors and the data derived from them (norms,
// quantised codes, sign words), which must not linger in freed memory.
//
// The wiping sits in the allocator, so it covers every way a vector gives up
// memory: destruction, clear-and-shrink, assignment, and growth (the old block
// is released through deallocate once its elements have moved). deallocate
// receives the allocation's full element count, so the wipe spans the whole
// capacity, the used length included.
#pragma once

#include <cstddef>
#include <memory>
#include "common/annotated_vector.h"
#include "common/secret_buffer.h"

namespace orvanta {

// Upstream is the allocator that really owns the memory (std::allocator in
// production; tests substitute one that inspects blocks before freeing them).
template <class T, class Upstream = std::allocator<T>>
class WipingAllocator {
 public:
  using value_type = T;
  using upstream_type = Upstream;

  template <class U>
  struct rebind {
    using other = WipingAllocator<U, typename std::allocator_traits<Upstream>::template rebind_alloc<U>>;
  };

  WipingAllocator() noexcept = default;
  template <class U, class V>
  WipingAllocator(const WipingAllocator<U, V>&) noexcept {}

  T* allocate(std::size_t n) { return Upstream().allocate(n); }

  void deallocate(T* p, std::size_t n) noexcept {
    secure_zero(p, n * sizeof(T));
    Upstream().deallocate(p, n);
  }

  template <class U, class V>
  bool operator==(const WipingAllocator<U, V>&) const noexcept {
    return true;
  }
};

template <class T, class Upstream = std::allocator<T>>
using WipingVector = AnnotatedVector<T, WipingAllocator<T, Upstream>>;

}  // namespace orvanta
