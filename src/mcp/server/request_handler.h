// handle_request: one queued JSON-RPC request in, one response (or nothing,
// for a notification) out. The worker of a stdio connection calls it for
// every request it admits, one at a time.
//
// Layer: mcp (server). The request runs inside a cancellation scope bound to
// its in-flight entry's token and under the two read budgets sized from the
// frame limit, all on the calling thread and all left before it returns;
// any failure of the handler body is answered -32603 "internal server error"
// with one line on standard error.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvanta::sql {
class JsonValue;
}

namespace orvanta::mcp {

class McpServer;
struct QueuedRequest;

// `response_id` is request_id_of(request.request): the id the guard answers with.
std::optional<sql::JsonValue> handle_request(const McpServer& server, std::string_view region,
                                             std::uint64_t frame_limit,
                                             bool allow_protected_memory_erasure,
                                             const QueuedRequest& request,
                                             const sql::JsonValue& response_id);

}  // namespace orvanta::mcp
