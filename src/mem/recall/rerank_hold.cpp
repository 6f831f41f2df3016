/*
 * Pins the atoms of a candidate list by id, so that a liveness check and the taking of uses happen
 * inside one revalidated region callback. The ids are sorted and deduplicated first, then checked
 * in batches, and the hold is filled only when every batch has passed.
 */
#include "mem/recall/rerank_hold.h"

#include <fmt/core.h>

#include <algorithm>

#include "core/database_core.h"
#include "mem/atoms/live_atoms.h"
#include "mem/engine.h"
#include "mem/regions/attachment_registry.h"
#include "mem/regions/region_pin.h"

namespace orvanta::mem {

namespace {

// Ids checked for liveness per lookup batch.
constexpr std::size_t kLivenessChunk = 256;

}  // namespace

Result<std::optional<RerankHold>, MemoryError> hold_rerank_candidates(
    Memory& memory, const std::string& region, const RegionAttachment& attachment,
    std::span<const RecallCandidate> candidates) {
  if (!attachment.encrypted()) return std::optional<RerankHold>();
  std::vector<std::int64_t> ids;
  ids.reserve(candidates.size());
  for (const RecallCandidate& candidate : candidates) ids.push_back(candidate.id);
  ids = sorted_unique_ids(ids);
  if (ids.empty()) return std::optional<RerankHold>();
  // The ids are ascending, so the first is the smallest and testing it covers them all. The
  // conversion to unsigned ids below relies on this.
  if (ids.front() < 0)
    return std::unexpected(
        invalid(fmt::format("atom id {} cannot name an atom key", ids.front())));

  std::optional<RerankHold> hold;
  ORV_CHECK(with_revalidated_region(
      memory, region, attachment,
      [&](sql::session::Connection& connection, LifecycleGuard*) -> Result<void, MemoryError> {
        const AtomTableRef table = atom_table_of(attachment);
        // 600 ids are checked as 256, 256 and 88.
        for (std::size_t start = 0; start < ids.size(); start += kLivenessChunk) {
          const std::size_t count = std::min(kLivenessChunk, ids.size() - start);
          ORV_CHECK(live_atoms_among(memory, connection, table, region,
                                     std::span<const std::int64_t>(ids).subspan(start, count)));
        }
        std::vector<std::uint64_t> uses(ids.begin(), ids.end());
        // Taken inside the callback, so no gap opens between the liveness answer and the uses that
        // rely on it.
        hold.emplace(RerankHold{ids, memory.core().acquire_atom_uses(uses)});
        return {};
      }));
  return hold;
}

}  // namespace orvanta::mem
