// The handshake rules of a stdio connection: which well-formed requests a
// connection accepts in which mode, and the mode each one leads to.
//
// Layer: mcp (server/stdio). Applied by the reader before a request is
// queued; the request handler judges each request by itself afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mcp/server/stdio/stdio_session.h"

namespace orvanta::sql {
class JsonValue;
}

namespace orvanta::mcp {

struct ModeDecision {
  bool forward = true;
  ConnectionMode next = ConnectionMode::New;  // once the request is queued
  bool legacy_initialize = false;  // forwarded with an outcome channel; the mode follows it
  std::int64_t code = 0;           // a refusal's code and message
  std::string message;
};

// The decision for a well-formed request (jsonrpc "2.0", a string method,
// params absent or an object, a valid id) in `mode`.
ModeDecision decide_mode(ConnectionMode mode, const sql::JsonValue& request,
                         std::string_view method);

}  // namespace orvanta::mcp
