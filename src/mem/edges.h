// Typed edges between atoms: memory_edges holds at most one edge of each
// kind per ordered (src_id, dst_id) pair, with its weight and optional
// evidence (JSONB, NULL when absent).
//
// Layer: mem.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "mem/edge_kind.h"
#include "mem/memory_error.h"

namespace orvanta::sql {
class JsonValue;
}
namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

// Writes the edge, or gives an existing edge of the same (src, dst, kind) the
// new weight and evidence (absent evidence stores NULL), inside whatever
// transaction the connection has open. "evidence_ref not serializable: {}"
// when the evidence cannot be written as JSON text.
Result<void, MemoryError> upsert_edge(sql::session::Connection& connection, std::int64_t src,
                                      std::int64_t dst, EdgeKind kind,
                                      const sql::JsonValue* evidence, float weight);

}  // namespace orvanta::mem
