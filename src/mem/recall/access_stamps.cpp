/*
 * Closes a recall: seeds are taken from the ranked hits, expansion results are merged behind them,
 * and the final list is stamped. The seed set links the first two steps, keeping a ranked atom
 * from being listed again. Only the stamping touches shared state, under the table's mutex.
 */
#include "mem/recall/access_stamps.h"

#include <limits>

#include "mem/clock.h"

namespace orvanta::mem {

ExpansionSeeds expansion_seeds(std::span<const UnsealedAtom> hits) {
  ExpansionSeeds seeds;
  seeds.ids.reserve(hits.size());
  seeds.set.reserve(hits.size());
  for (const UnsealedAtom& hit : hits) {
    seeds.ids.push_back(hit.id);
    seeds.set.insert(hit.id);
  }
  return seeds;
}

void merge_expanded_hits(std::vector<UnsealedAtom>& hits, std::vector<UnsealedAtom> expanded,
                         const std::unordered_set<std::int64_t>& seeds) {
  for (UnsealedAtom& hit : expanded) {
    if (!seeds.contains(hit.id)) hits.push_back(std::move(hit));
  }
}

Result<std::vector<UnsealedAtom>, MemoryError> record_accesses(PendingAccesses& accesses,
                                                               std::int64_t region_id,
                                                               std::vector<UnsealedAtom> hits,
                                                               bool record_access,
                                                               const CancelTokenRef& cancel) {
  ORV_CHECK(check_cancel(cancel));
  if (!record_access) return hits;
  // Read once, so all hits of one recall carry the same time.
  const std::int64_t now = now_micros();
  ORV_CHECK(accesses.with_table([&](PendingAccesses::Table& table) -> Result<void, MemoryError> {
    PendingAccesses::RegionStamps& stamps = table[region_id];
    for (const UnsealedAtom& hit : hits) {
      ORV_CHECK(check_cancel(cancel));
      AccessStamp& stamp = stamps[hit.id];
      stamp.last_access_micros = now;
      // The count stays at 4294967295 instead of wrapping to 0, which would make a heavily used
      // atom look unused.
      if (stamp.count < std::numeric_limits<std::uint32_t>::max()) ++stamp.count;
    }
    return check_cancel(cancel);
  }));
  return hits;
}

}  // namespace orvanta::mem
