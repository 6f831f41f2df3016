// Keyed remembering: atoms stored under caller-chosen idempotency keys
// (idempotency.h), so that a write can be retried safely.
//
// Layer: mem. Embedding runs before any lock; every keyed write transaction
// runs under the memory write lock (after the key-lifecycle lock on an
// encrypted region), so keyed writers of one database serialize.
#pragma once

#include <cstdint>
#include <string>

#include "mem/atoms/atom_rows.h"

namespace orvanta::mem {

// The result of a keyed remember.
struct RememberOutcome {
  std::int64_t id = 0;    // the atom that answers the request
  bool inserted = false;  // true: this call stored it; false: a replay

  bool operator==(const RememberOutcome&) const = default;
};

// One entry of a keyed batch.
struct KeyedAtom {
  AtomInput atom;
  std::string key;  // non-empty
};

}  // namespace orvanta::mem
