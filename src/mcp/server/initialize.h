// The legacy initialize handshake and the modern server/discover method, and
// the shape check of a client's implementation info that both use.
//
// Layer: mcp (server). Nothing here keeps state: the connection's reader
// moves the handshake forward once an initialize result has been written.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace orvanta::sql {
class JsonValue;
}

namespace orvanta::mcp {

// The checks of an initialize request's params, in order; the first failure
// is the message of the -32602 answer. Success: params.protocolVersion (any
// string passes).
Result<std::string, std::string> handle_initialize(const sql::JsonValue& request);

// The requested version when the server speaks it, else the default.
std::string_view negotiate_protocol_version(std::string_view requested);

// {"capabilities", "protocolVersion", "serverInfo"}
sql::JsonValue initialize_result_json(std::string_view protocol_version);

// {"capabilities", "instructions", "supportedVersions"}, before the result
// metadata of a modern request is added.
sql::JsonValue server_discover_result_json();

// True for an object with string "name" and "version", optional string
// "title", "description" and "websiteUrl", and optional well-formed "icons";
// other members are ignored.
bool check_client_info(const sql::JsonValue& info);

}  // namespace orvanta::mcp
