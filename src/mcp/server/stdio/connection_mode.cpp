/*
 * Decides whether a request may proceed on a connection in a given mode, and which mode follows.
 * The current mode comes in as an argument and the next one goes out in the decision, so nothing
 * is remembered here. While the style is still open, the request's metadata settles it; afterwards
 * requests of the other style are refused.
 */
#include "mcp/server/stdio/connection_mode.h"

#include "mcp/protocol/error_codes.h"
#include "mcp/server/initialize.h"
#include "mcp/server/request_meta.h"
#include "mcp/server/stdio/request_id.h"
#include "sql/json/json_value.h"

namespace orvanta::mcp {

namespace {

ModeDecision forward_in_mode(ConnectionMode next) { return ModeDecision{true, next, false, 0, {}}; }

// A refusal carries New whatever the current mode is, so that member says nothing about the
// connection.
ModeDecision refuse_in_mode(std::string message, std::int64_t code = error_code::kInvalidRequest) {
  return ModeDecision{false, ConnectionMode::New, false, code, std::move(message)};
}

// New and Discovered: the request's own metadata decides the style.
ModeDecision decide_open(ConnectionMode mode, const sql::JsonValue& request,
                         std::string_view method) {
  auto kind = parse_request_meta(request, method, request_id_of(request));
  // The mode stays as it was, so malformed metadata does not commit the connection to a style.
  if (!kind) return forward_in_mode(mode);  // the handler answers with that error
  if (*kind == RequestKind::Modern) {
    // Discovery leaves the choice open: Discovered comes back through this function, so a legacy
    // initialize can still follow.
    return forward_in_mode(method == "server/discover" ? ConnectionMode::Discovered
                                                       : ConnectionMode::Modern);
  }
  if (method != "initialize")
    return refuse_in_mode("legacy stdio connections must initialize before other requests");
  auto requested = handle_initialize(request);
  if (!requested) return refuse_in_mode(std::move(requested).error(), error_code::kInvalidParams);
  // Only the flag marks the accepted initialize; the move to LegacyAwaitingInitialized is not made
  // here.
  ModeDecision decision = forward_in_mode(mode);
  decision.legacy_initialize = true;
  return decision;
}

}  // namespace

ModeDecision decide_mode(ConnectionMode mode, const sql::JsonValue& request,
                         std::string_view method) {
  switch (mode) {
    case ConnectionMode::New:
    case ConnectionMode::Discovered:
      return decide_open(mode, request, method);
    case ConnectionMode::LegacyAwaitingInitialized:
      if (method == "ping" && !has_modern_meta(request)) return forward_in_mode(mode);
      return refuse_in_mode(
          "legacy initialization is incomplete: send notifications/initialized first");
    case ConnectionMode::Legacy:
      // Tested before the method, so an initialize with modern metadata gets this message.
      if (has_modern_meta(request))
        return refuse_in_mode("modern request metadata is not valid on a legacy stdio connection");
      if (method == "initialize")
        return refuse_in_mode("legacy initialization has already completed");
      return forward_in_mode(mode);
    case ConnectionMode::Modern:
      if (has_modern_meta(request)) return forward_in_mode(mode);
      return refuse_in_mode("modern stdio requests require per-request protocol metadata");
  }
  return forward_in_mode(mode);
}

}  // namespace orvanta::mcp
