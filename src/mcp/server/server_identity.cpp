/*
 * Builds the server's name and version object and its capabilities object from fixed values, so
 * repeated calls give equal results.
 */
#include "mcp/server/server_identity.h"

#include "mcp/server/json_members.h"

namespace orvanta::mcp {

using sql::JsonObject;
using sql::JsonValue;

sql::JsonValue server_info_json() {
  JsonObject info;
  info.insert_or_assign("name", json_string(kServerName));
  info.insert_or_assign("version", json_string(kServerVersion));
  return JsonValue::object(std::move(info));
}

sql::JsonValue server_capabilities_json() {
  JsonObject capabilities;
  // In MCP the presence of the member announces the capability; the empty object merely declares
  // no optional features.
  capabilities.insert_or_assign("tools", JsonValue::object({}));
  capabilities.insert_or_assign("resources", JsonValue::object({}));
  return JsonValue::object(std::move(capabilities));
}

}  // namespace orvanta::mcp
