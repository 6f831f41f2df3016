// The JSON-RPC error codes the MCP server answers with.
//
// Layer: mcp (protocol).
#pragma once

#include <cstdint>

namespace orvanta::mcp::error_code {

inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;  // also the oversize-response error
inline constexpr std::int64_t kResourceNotFound = -32002;
inline constexpr std::int64_t kUnsupportedProtocolVersion = -32022;
inline constexpr std::int64_t kToolRateLimited = -31999;
inline constexpr std::int64_t kServerBusy = -31998;

}  // namespace orvanta::mcp::error_code
