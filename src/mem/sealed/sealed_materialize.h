// Turning the ranked window of an encrypted region into recall candidates:
// superseded atoms and atoms whose key is gone are dropped, the rest are
// filled from the cached state's metadata (atoms the index holds) or read
// and opened from the atom table (atoms newer than the index), filtered by
// expiry and payload and charged to the row budget. The pass ends by proving
// that the atom table was not written while it ran.
//
// Layer: mem. Runs under the caller's key-lifecycle lock; the cache cell's
// read lock is held only while the metadata is copied. Candidates built so
// far are wiped on every error.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "mem/memory_error.h"
#include "mem/regions/attachment_registry.h"
#include "mem/sealed/sealed_window.h"

namespace orvanta::mem {

struct MaterializeInput {
  const SealedWindowRequest& request;
  std::vector<WindowEntry> entries;  // ranked
  std::uint64_t searched = 0;        // entries the search produced
  std::uint64_t window = 0;
  // The table state of the searched cache state; none when the cell was
  // found empty (there are no entries then).
  std::optional<AtomTableState> ranking;
  // The metadata of the ranked atoms when they were opened for an exact
  // scan; null: the cell's cached state holds it.
  const std::unordered_map<std::int64_t, SealedAtomMeta>* opened = nullptr;
  // Candidates of the cell's cached metadata leave their kind, text and
  // payload there (SealedPass::kept_serial).
  bool lean = false;
};

// The candidates (metadata-filled ones first, in window order, then the
// table-read ones) and whether the pass is exhausted (searched < window).
// "atom table '{}' changed between sealed ranking and materialization;
// retry" when the cell no longer holds the ranked state; "atom table '{}'
// changed during sealed recall; retry" (with the stale state removed) when
// the table was written during the pass.
Result<SealedPass, MemoryError> materialize_sealed_window(MaterializeInput input);

}  // namespace orvanta::mem
