#include "mcp/server/memory/evidence_room.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "mcp/protocol/bounded_json_writer.h"

namespace orvanta::mcp {

std::uint64_t evidence_answer_bytes(const sql::JsonValue& evidence) {
  std::string text = write_json_compact(evidence);
  const std::uint64_t once = text.size();
  // The quotes around the string are the text item's, not the evidence's.
  const std::uint64_t twice = write_json_compact(sql::JsonValue::string(std::move(text))).size() - 2;
  return once + twice;
}

Result<void, McpToolError> check_evidence_answerable(const ToolContext& context,
                                                     const sql::JsonValue& evidence) {
  if (context.frame_limit == 0) return {};
  const std::uint64_t kept = kEdgeAnswerReserve + 1;
  const std::uint64_t room = context.frame_limit > kept ? context.frame_limit - kept : 0;
  const std::uint64_t bytes = evidence_answer_bytes(evidence);
  if (bytes <= room) return {};
  return std::unexpected(McpToolError{
      McpToolError::Kind::ToolFailure,
      fmt::format("edge evidence not stored: an edge answer carries it in {} bytes, above the {} "
                  "bytes a response frame leaves for it",
                  bytes, room)});
}

}  // namespace orvanta::mcp
