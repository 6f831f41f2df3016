/*
 * Calls glibc's malloc_trim where __GLIBC__ is defined at this point, and otherwise does nothing.
 */
#include "common/heap_trim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orvanta {

void return_freed_heap() noexcept {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace orvanta
