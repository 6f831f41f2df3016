// The state of an atom table's tree, read in a snapshot of its own: what
// caches of a region's decrypted atoms compare to learn whether the table was
// written since they were built.
//
// Layer: mem.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "mem/memory_error.h"
#include "mem/regions/attachment_registry.h"

namespace orvanta {
class DatabaseCore;
}

namespace orvanta::mem {

// The table's root page and the transaction id on it; "atom table '{}' is
// missing" when no such table exists; interrupted when the token in force is
// tripped before or after the read.
Result<AtomTableState, MemoryError> atom_table_state(DatabaseCore& core,
                                                     std::string_view atom_table);

// The table's state and the database generation (the count of commits) of
// the snapshot it was read in. Two snapshots whose generations differ by one
// have exactly one commit between them.
struct AtomTableSnapshot {
  AtomTableState state;
  std::uint64_t generation = 0;
};

// atom_table_state with the snapshot's generation; the same errors.
Result<AtomTableSnapshot, MemoryError> atom_table_snapshot(DatabaseCore& core,
                                                           std::string_view atom_table);

}  // namespace orvanta::mem
