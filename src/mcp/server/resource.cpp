/*
 * Answers the resource methods of the server from one fixed registry: it gathers the templates
 * that are announced, offers a requested URI to the resources in turn, and turns the outcome into
 * JSON. A read ends in one of two shapes, a list of contents for resource_contents_json or a
 * ResourceError for resource_error_response. Apart from the registry, the functions work on what
 * they are passed and keep no state.
 */
#include "mcp/server/resource.h"

#include "common/never_destroyed.h"
#include "mcp/protocol/error_codes.h"
#include "mcp/protocol/json_rpc_response.h"
#include "mcp/server/diagnostic_line.h"
#include "mcp/server/json_members.h"
#include "mcp/server/memory/atom_resource.h"

namespace orvanta::mcp {

namespace {

using sql::JsonObject;
using sql::JsonValue;

// The resources in registry order.
ResourceList registry_resources() { return {make_atom_resource()}; }

}  // namespace

const ResourceList& resource_registry() {
  // The first call builds the list, and C++ makes concurrent first calls wait for that one
  // initialization, so threads need no lock of their own to obtain it.
  static const NeverDestroyed<ResourceList> resources(registry_resources());
  return *resources;
}

std::vector<ResourceTemplate> collect_resource_templates(const ResourceList& resources) {
  std::vector<ResourceTemplate> templates;
  templates.reserve(resources.size());
  // A template holds string views, so the collected copies own no text; whatever the views point
  // at must outlive the returned vector.
  for (const auto& resource : resources) templates.push_back(resource->resource_template());
  return templates;
}

sql::JsonValue handle_resource_templates_list(const std::vector<ResourceTemplate>& templates) {
  JsonValue::Array items;
  items.reserve(templates.size());
  for (const ResourceTemplate& t : templates) {
    JsonObject item;
    item.insert_or_assign("uriTemplate", json_string(t.uri_template));
    item.insert_or_assign("name", json_string(t.name));
    item.insert_or_assign("description", json_string(t.description));
    item.insert_or_assign("mimeType", json_string(t.mime_type));
    items.push_back(JsonValue::object(std::move(item)));
  }
  return JsonValue::array(std::move(items));
}

ResourceRead handle_resources_read(const ResourceList& resources, const ToolContext& context,
                                   std::string_view uri) {
  // The test is on the optional, not on the Result inside it: a resource that claims the URI and
  // reports NotFound ends the search too, and later resources are not asked.
  for (const auto& resource : resources)
    if (std::optional<ResourceRead> read = resource->read(context, uri)) return std::move(*read);
  return std::unexpected(ResourceError{ResourceError::Kind::InvalidParams,
                                       "no resource handles uri: " + std::string(uri)});
}

sql::JsonValue resource_contents_json(std::vector<ResourceContents> contents) {
  JsonValue::Array items;
  items.reserve(contents.size());
  // The vector is taken by value, so uri and text can be moved out of each element; mime_type is
  // only a view and is copied into the JSON.
  for (ResourceContents& c : contents) {
    JsonObject item;
    item.insert_or_assign("uri", JsonValue::string(std::move(c.uri)));
    item.insert_or_assign("mimeType", json_string(c.mime_type));
    item.insert_or_assign("text", JsonValue::string(std::move(c.text)));
    items.push_back(JsonValue::object(std::move(item)));
  }
  return JsonValue::array(std::move(items));
}

sql::JsonValue resource_error_response(sql::JsonValue response_id, std::string_view uri,
                                       bool modern, ResourceError error) {
  // Gives nullopt on a legacy request. It reads nothing from error, so its order relative to the
  // move of error.message in the same call does not matter.
  const auto uri_data = [&]() -> std::optional<JsonValue> {
    if (!modern) return std::nullopt;
    JsonObject data;
    data.insert_or_assign("uri", json_string(uri));
    return JsonValue::object(std::move(data));
  };
  switch (error.kind) {
    case ResourceError::Kind::NotFound:
      return jsonrpc_response(std::move(response_id), error_code::kResourceNotFound,
                              std::move(error.message), uri_data());
    case ResourceError::Kind::InvalidParams:
      return jsonrpc_response(std::move(response_id), error_code::kInvalidParams,
                              std::move(error.message), uri_data());
    case ResourceError::Kind::Internal:
      return jsonrpc_response(std::move(response_id), error_code::kInternalError,
                              std::move(error.message));
    case ResourceError::Kind::InternalFailure:
      break;
  }
  // Only the log gets the real text. A kind outside the enumerators also ends up here, so its
  // message is withheld as well.
  write_diagnostic_line("internal resource failure: " + error.message);
  return jsonrpc_response(std::move(response_id), error_code::kInternalError,
                          "internal resource error");
}

}  // namespace orvanta::mcp
