// The last steps of a recall on its hit list: the merge of graph-expansion
// hits after the ranked ones, and the access stamps every returned hit
// leaves in the engine's pending-access table.
//
// Layer: mem. The table lives in memory only (stored atom rows are not
// written); recall adds regions and atoms and updates stamps, never removes
// any. Eviction reads it under the same mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/memory_error.h"

namespace orvanta::mem {

// One atom's recent use.
struct AccessStamp {
  std::int64_t last_access_micros = 0;  // µs since the Unix epoch
  std::uint32_t count = 0;              // accesses since the atom entered the table
};

// Region id -> atom id -> stamp, behind one mutex.
class PendingAccesses {
 public:
  using RegionStamps = std::unordered_map<std::int64_t, AccessStamp>;
  using Table = std::unordered_map<std::int64_t, RegionStamps>;

  PendingAccesses() = default;
  PendingAccesses(const PendingAccesses&) = delete;
  PendingAccesses& operator=(const PendingAccesses&) = delete;

  // Runs `visit` on the table with the mutex held; its result is returned.
  template <class Visit>
  auto with_table(Visit&& visit) {
    std::lock_guard<std::mutex> hold(mutex_);
    return visit(table_);
  }

 private:
  std::mutex mutex_;
  Table table_;
};

// The seeds of a graph expansion: the hits' ids in hit order, and as a set.
struct ExpansionSeeds {
  std::vector<std::int64_t> ids;
  std::unordered_set<std::int64_t> set;
};
ExpansionSeeds expansion_seeds(std::span<const UnsealedAtom> hits);

// Appends to `hits`, in their order, the expanded hits whose id is not a
// seed; the others are released (wiped).
void merge_expanded_hits(std::vector<UnsealedAtom>& hits, std::vector<UnsealedAtom> expanded,
                         const std::unordered_set<std::int64_t>& seeds);

// Stamps every hit of a recall of `region_id` with the current time and one
// more access (the region's entry is made even for no hit), when
// `record_access`; the hits come back unchanged. A tripped token fails with
// the interrupted error, also without `record_access`; stamps written
// before the token was seen stay.
Result<std::vector<UnsealedAtom>, MemoryError> record_accesses(PendingAccesses& accesses,
                                                               std::int64_t region_id,
                                                               std::vector<UnsealedAtom> hits,
                                                               bool record_access,
                                                               const CancelTokenRef& cancel);

}  // namespace orvanta::mem
