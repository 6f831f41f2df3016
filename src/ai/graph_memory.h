// The memory reads and writes the belief graph is made of, each one call of
// the memory engine in its own transaction.
//
// Layer: ai (internal to the belief graph).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "mem/edge_kind.h"
#include "mem/edges.h"
#include "mem/memory_error.h"
#include "mem/unsealed_atom.h"

namespace orvanta::mem {
class Memory;
}

namespace orvanta::ai::graph_memory {

// Atom ids are unsigned in the graph and signed in the engine; an id past
// the signed range names no atom (and reads as a negative one there).
inline std::int64_t engine_id(std::uint64_t id) noexcept { return static_cast<std::int64_t>(id); }
inline std::uint64_t graph_id(std::int64_t id) noexcept { return static_cast<std::uint64_t>(id); }

// The live atom, or none.
Result<std::optional<mem::UnsealedAtom>, mem::MemoryError> fetch_one(mem::Memory& memory,
                                                                     std::string_view region,
                                                                     std::uint64_t id);

// The oldest `limit` live atoms of `kind` whose payload contains `filter`
// (when given), ascending id.
Result<std::vector<mem::UnsealedAtom>, mem::MemoryError> fetch_kind(
    mem::Memory& memory, std::string_view region, std::string_view kind,
    const sql::JsonValue* filter, std::uint64_t limit);

struct EdgePage {
  std::vector<mem::Edge> edges;
  std::optional<mem::EdgeCursor> next;  // present exactly when more edges follow
};
// One page of live edges after `after`, in (src, dst, kind name) order.
Result<EdgePage, mem::MemoryError> edge_page(mem::Memory& memory, std::string_view region,
                                             const mem::IdFilter& src, const mem::IdFilter& dst,
                                             std::optional<mem::EdgeKind> kind,
                                             std::optional<mem::EdgeCursor> after,
                                             std::uint64_t page_size);

// Adds or refreshes the edge, weight 1.0, no evidence.
Result<void, mem::MemoryError> link(mem::Memory& memory, std::string_view region,
                                    std::uint64_t src, std::uint64_t dst, mem::EdgeKind kind);

}  // namespace orvanta::ai::graph_memory
