/*
 * Validates an initialize request and builds the answers to it and to discovery. A caller takes
 * the version string from handle_initialize, passes it through negotiate_protocol_version and
 * gives the outcome to initialize_result_json. Both result builders draw their capabilities from
 * the same function, so the two methods advertise the same ones.
 */
#include "mcp/server/initialize.h"

#include "mcp/server/json_members.h"
#include "mcp/server/server_identity.h"
#include "sql/json/json_value.h"

namespace orvanta::mcp {

namespace {

using sql::JsonObject;
using sql::JsonValue;
using Kind = JsonValue::Kind;

// Needs a string "src"; "mimeType", "sizes" and "theme" may be missing, but if present they must
// be well-formed. An empty "sizes" array passes.
bool check_icon(const JsonValue& icon) {
  if (icon.kind() != Kind::Object) return false;
  const JsonObject& o = icon.as_object();
  if (!json_is(o.find("src"), Kind::String) || !json_absent_or(o.find("mimeType"), Kind::String))
    return false;
  if (const JsonValue* sizes = o.find("sizes")) {
    if (sizes->kind() != Kind::Array) return false;
    for (const JsonValue& size : sizes->as_array())
      if (size.kind() != Kind::String) return false;
  }
  if (const JsonValue* theme = o.find("theme")) {
    if (theme->kind() != Kind::String) return false;
    if (theme->as_string() != "dark" && theme->as_string() != "light") return false;
  }
  return true;
}

}  // namespace

Result<std::string, std::string> handle_initialize(const sql::JsonValue& request) {
  // A request that is not an object gives null here, which json_is refuses, so it gets the same
  // message as missing params.
  const JsonValue* params =
      request.kind() == Kind::Object ? request.as_object().find("params") : nullptr;
  if (!json_is(params, Kind::Object))
    return std::unexpected(std::string("initialize params must be an object"));
  const JsonObject& p = params->as_object();
  const JsonValue* version = p.find("protocolVersion");
  if (!json_is(version, Kind::String))
    return std::unexpected(std::string("initialize requires a protocol version"));
  if (!json_is(p.find("capabilities"), Kind::Object))
    return std::unexpected(std::string("initialize requires client capabilities"));
  // Null is tested apart because check_client_info takes a reference.
  const JsonValue* client_info = p.find("clientInfo");
  if (client_info == nullptr || !check_client_info(*client_info))
    return std::unexpected(
        std::string("initialize requires client info with string name and version fields"));
  // Returns a copy, so the version outlives the request. Whether the server speaks it is not
  // judged here: an unknown version is no error and is settled by negotiation.
  return version->as_string();
}

// The returned view may point into the requested text, so the caller must keep that string alive
// while using the result.
std::string_view negotiate_protocol_version(std::string_view requested) {
  // Just the two legacy versions are compared. The modern one, though discovery lists it, is
  // answered with the default here.
  if (requested == kDefaultLegacyProtocolVersion || requested == kOlderLegacyProtocolVersion)
    return requested;
  return kDefaultLegacyProtocolVersion;
}

sql::JsonValue initialize_result_json(std::string_view protocol_version) {
  JsonObject result;
  result.insert_or_assign("protocolVersion", json_string(protocol_version));
  result.insert_or_assign("capabilities", server_capabilities_json());
  result.insert_or_assign("serverInfo", server_info_json());
  return JsonValue::object(std::move(result));
}

sql::JsonValue server_discover_result_json() {
  JsonObject result;
  // The modern version comes first, then the legacy default, then the older one; string_array_json
  // keeps this order.
  result.insert_or_assign("supportedVersions",
                          string_array_json({kModernProtocolVersion, kDefaultLegacyProtocolVersion,
                                             kOlderLegacyProtocolVersion}));
  result.insert_or_assign("capabilities", server_capabilities_json());
  result.insert_or_assign("instructions", json_string(kServerInstructions));
  return JsonValue::object(std::move(result));
}

// Also called by handle_initialize, so a stricter rule here would refuse handshakes too.
bool check_client_info(const sql::JsonValue& info) {
  if (info.kind() != Kind::Object) return false;
  const JsonObject& o = info.as_object();
  if (!json_is(o.find("name"), Kind::String) || !json_is(o.find("version"), Kind::String))
    return false;
  for (std::string_view key : {"title", "description", "websiteUrl"})
    if (!json_absent_or(o.find(key), Kind::String)) return false;
  // One malformed icon fails the whole client info; an empty array passes.
  if (const JsonValue* icons = o.find("icons")) {
    if (icons->kind() != Kind::Array) return false;
    for (const JsonValue& icon : icons->as_array())
      if (!check_icon(icon)) return false;
  }
  return true;
}

}  // namespace orvanta::mcp
