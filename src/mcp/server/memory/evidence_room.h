// The room an edge answer leaves for an edge's evidence. mem_edges carries
// the evidence twice, in its structured content and inside the text item
// that repeats that content as compact JSON, and no read returns it once (as
// resources/read returns an atom), so evidence is refused before it is
// stored when those two copies would not fit the connection's response
// frame beside the rest of an answer that carries the edge.
//
// Layer: mcp (server/memory).
#pragma once

#include <cstdint>

#include "common/result.h"
#include "mcp/server/tool/mcp_tool.h"
#include "sql/json/json_value.h"

namespace orvanta::mcp {

// Bytes of a response frame kept for what an answer carrying one edge holds
// beside its evidence: the JSON-RPC envelope and request id, the result
// metadata, the edge's ends, kind and weight and the next cursor, or a
// profile's two endpoint atoms with short texts; all but the envelope twice.
inline constexpr std::uint64_t kEdgeAnswerReserve = 4096;

// The bytes `evidence` takes in an edge answer: its compact JSON text, plus
// that text again as the content of a JSON string (its quotes and
// backslashes escaped once more).
std::uint64_t evidence_answer_bytes(const sql::JsonValue& evidence);

// Refuses, as a tool failure naming the write, evidence whose answer bytes
// pass what the frame leaves for them: the frame limit less its newline and
// kEdgeAnswerReserve. Nothing for a call answered on no connection.
Result<void, McpToolError> check_evidence_answerable(const ToolContext& context,
                                                     const sql::JsonValue& evidence);

}  // namespace orvanta::mcp
