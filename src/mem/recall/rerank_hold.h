// The hold that keeps a recall's candidates from being erased while their
// texts are with the reranker. Only an encrypted region sends decrypted
// text of sealed atoms out, so only there are candidates held: each must
// still be live when the hold is taken, and each counts one atom use, which
// a key erasure refuses to destroy.
//
// Layer: mem.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "core/use_tracking.h"
#include "mem/memory_error.h"
#include "mem/recall/recall_records.h"

namespace orvanta::mem {

class Memory;
struct RegionAttachment;

struct RerankHold {
  std::vector<std::int64_t> ids;  // ascending, unique
  AtomUseGuard uses;              // one use of each id until released
};

// None for a plaintext region or no candidates. On an encrypted region every
// candidate must be live ("atom {} is not live in region '{}'" for the first
// that is not; "atom id {} cannot name an atom key" for a negative id),
// checked under the key-lifecycle lock after revalidating the region.
Result<std::optional<RerankHold>, MemoryError> hold_rerank_candidates(
    Memory& memory, const std::string& region, const RegionAttachment& attachment,
    std::span<const RecallCandidate> candidates);

}  // namespace orvanta::mem
