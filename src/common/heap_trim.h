// Handing memory the heap has freed back to the system.
#pragma once

namespace orvanta {

// Returns the freed pages the allocator keeps in all of its arenas to the
// system. A large transient working set freed on pool threads (an index
// build's) otherwise stays resident in their arenas, where only the threads
// that freed it would reuse it. Costs about a walk of the free lists; call it
// after such a working set, not per operation. Does nothing where the
// allocator offers no such call.
void return_freed_heap() noexcept;

}  // namespace orvanta
