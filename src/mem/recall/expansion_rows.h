// The expansion read of a plaintext region: the atoms a recall's ranked hits
// reach along typed edges (graph_walk.h), read back as hits that carry their
// hop count and no relevance or distance, ordered by hop count, then id.
//
// Layer: mem. Runs on a connection of its own under a region-use count; the
// key-lifecycle lock covers only the revalidation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/memory_error.h"

namespace orvanta::sql {
class JsonValue;
class Value;
}

namespace orvanta::mem {

class Memory;
struct GraphExpand;
struct RegionAttachment;

// The live atoms reached from `seeds` (never a seed itself) whose kind is
// among `kinds` (any when empty) and whose payload contains `payload_filter`
// (when given). Superseded atoms are not left out. Each is charged to the
// row budget. Nothing is walked without seeds or at depth 0.
Result<std::vector<UnsealedAtom>, MemoryError> plaintext_expansion_rows(
    Memory& memory, const std::string& region, const RegionAttachment& attachment,
    std::span<const std::string> kinds, const sql::JsonValue* payload_filter,
    std::span<const std::int64_t> seeds, const GraphExpand& expand, const CancelTokenRef& cancel);

// Whether a reached row's kind value is among `kinds` (any when empty).
bool kind_admitted(const sql::Value& kind, std::span<const std::string> kinds);

// Where an expansion row keeps the stored columns of its hit (id is 0).
struct ExpansionColumns {
  std::size_t kind, immutable, created_at, importance, confidence, expires_at;
};
// Decodes id, importance, confidence, created_at, expires_at, immutable and
// kind, in that order, into `hit`; the first decoder failure is the result.
Result<void, MemoryError> decode_expansion_columns(std::span<const sql::Value> row,
                                                   const ExpansionColumns& at, UnsealedAtom& hit);

}  // namespace orvanta::mem
