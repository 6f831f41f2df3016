/*
 * Answers the optional stages of a recall with fixed outcomes: an MMR request is refused on
 * admission, selection passes its hits through, and graph expansion yields an error or no hits.
 */
#include "mem/recall_hooks.h"

#include "mem/recall_records.h"

namespace orvanta::mem {

Result<void, MemoryError> admit_mmr_request(const std::string&, const RegionAttachment&,
                                            const RecallQuery&, const MmrRequest&) {
  return std::unexpected(invalid("unsupported: MMR recall"));
}

Result<std::vector<UnsealedAtom>, MemoryError> select_mmr_hits(Memory&, const std::string&,
                                                               const RegionAttachment&,
                                                               std::vector<UnsealedAtom> hits,
                                                               const MmrRequest&,
                                                               std::span<const float>,
                                                               const CancelTokenRef&) {
  // Order and count are kept; the by-value vector is moved into the result.
  return hits;
}

Result<std::vector<UnsealedAtom>, MemoryError> graph_expansion_hits(
    Memory&, const std::string&, const RegionAttachment&, const RecallQuery& query,
    std::span<const std::int64_t>, const CancelTokenRef&) {
  // Depth 0 asks for no hops and succeeds with an empty list, while depth 1 is already refused.
  if (query.graph_expand && query.graph_expand->depth > 0)
    return std::unexpected(invalid("unsupported: graph expansion"));
  return std::vector<UnsealedAtom>{};
}

}  // namespace orvanta::mem
