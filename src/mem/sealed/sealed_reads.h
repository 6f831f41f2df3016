// The two reads of a recall over an encrypted region, each under the
// key-lifecycle lock for its whole length on a fresh connection against a
// region row just revalidated (so no key is erased while atoms are opened,
// and a vanished region loses its stale attachment): the candidate window
// and the rows that graph expansion reached.
//
// Layer: mem.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "mem/memory_error.h"
#include "mem/recall/fusion.h"
#include "mem/recall/recall_records.h"

namespace orvanta::mem {

class Memory;
struct RegionAttachment;

// The region's recall candidates, keyword-scored: the sealed window asked
// for max(4 k, 4096) of them.
Result<std::vector<RecallCandidate>, MemoryError> live_sealed_rows(
    Memory& memory, const std::string& region, const RegionAttachment& attachment,
    const RecallQuery& query, std::span<const float> query_vector, const CancelTokenRef& cancel);

// The same window ranked into hits by `rank` inside the read (sealed_hits):
// only the hits take their texts. None when the cached state was replaced
// before the ranking; the caller then reads live_sealed_rows.
Result<std::optional<std::vector<UnsealedAtom>>, MemoryError> live_sealed_hits(
    Memory& memory, const std::string& region, const RegionAttachment& attachment,
    const RecallQuery& query, std::span<const float> query_vector, const HitRanker& rank,
    const CancelTokenRef& cancel);

// The live atoms reached from `seeds` along `expand`, opened, filtered by
// the query's kinds and payload filter (filtered atoms are not charged),
// charged to the row budget and ordered by hop count, then id. Nothing is
// read for a depth of 0 or without seeds.
Result<std::vector<UnsealedAtom>, MemoryError> sealed_recall_rows(
    Memory& memory, const std::string& region, const RegionAttachment& attachment,
    const RecallQuery& query, std::span<const std::int64_t> seeds, const GraphExpand& expand,
    const CancelTokenRef& cancel);

}  // namespace orvanta::mem
