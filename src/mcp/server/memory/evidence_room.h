// The room an edge answer leaves for an edge's evidence. mem_edges carries
// the evidence twice, in its structured content and inside the text item
// that repeats that content as compact JSON, and no read returns it once (as
// resources/read returns an atom), so evidence is refused before it is
// stored when an answer that carries the edge could not hold it: when its
// two copies would not fit the connection's response frame beside the rest
// of such an answer, and when it and the edge's two endpoint atoms, which
// mem_profile returns with it, pass the request's result budget.
//
// Layer: mcp (server/memory). Evidence lives in a JSONB column in every
// region, so it is measured with its numbers as that column gives them back.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "mcp/protocol/bounded_json_writer.h"
#include "mcp/server/tool/mcp_tool.h"
#include "sql/json/json_value.h"

namespace orvanta::mcp {

// Bytes of a response frame kept for what an answer carrying one edge holds
// beside its evidence: the JSON-RPC envelope and request id, the result
// metadata, the edge's ends, kind and weight and the next cursor, or a
// profile's two endpoint atoms with short texts; all but the envelope twice.
inline constexpr std::uint64_t kEdgeAnswerReserve = 4096;
// The part of kEdgeAnswerReserve that a profile answer holds beside the
// evidence and the kind, text and payload of its two atoms (about 2,130
// bytes at most: envelope, ids, the atoms' other members and links, the
// edge's other members). Endpoints taking more than the rest of the
// reserve shrink the room by what they take beyond it.
inline constexpr std::uint64_t kEdgeAnswerFixed = 2304;

// The two endpoint atoms an answer carrying an edge holds with it.
struct EdgeEnds {
  std::uint64_t answer_bytes = 0;  // their kinds, texts and payloads in an answer
  std::uint64_t estimate = 0;      // their read estimate, as a read charges them
};

// `ends` with one more atom, its payload's numbers counted as `numbers`.
EdgeEnds with_end(EdgeEnds ends, std::string_view kind, std::string_view text,
                  const sql::JsonValue& payload, NumberLexemes numbers);

// Each of the stored atoms `ids` as one end, in order, read without
// charging the request's budgets (this is a write's check, not an answer);
// an id naming no live atom counts nothing, the write refuses it itself.
Result<std::vector<EdgeEnds>, McpToolError> stored_ends(const ToolContext& context,
                                                        std::span<const std::int64_t> ids);

// The bytes `evidence` takes in an edge answer: its compact JSON text, plus
// that text again as the content of a JSON string (its quotes and
// backslashes escaped once more).
std::uint64_t evidence_answer_bytes(const sql::JsonValue& evidence);

// Refuses, as a tool failure naming the write, evidence that an answer
// carrying the edge with `ends` could not hold: answer bytes past the frame
// limit less its newline and less max(kEdgeAnswerReserve, kEdgeAnswerFixed +
// the ends' answer bytes), or, with the ends' estimate, past the per-item
// limit of the request's result budget. Nothing for a call answered on no
// connection and without a budget.
Result<void, McpToolError> check_evidence_answerable(const ToolContext& context,
                                                     const sql::JsonValue& evidence,
                                                     const EdgeEnds& ends);

}  // namespace orvanta::mcp
