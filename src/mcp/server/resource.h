// Resources of the MCP server: the interface of one resource, the registry
// that holds them, and the three resource methods' results and errors.
//
// Layer: mcp (server). The server lists no concrete resources: it announces
// templates and reads any URI that one of its resources claims. The registry
// is built once, on first use, and never changes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "mcp/server/tool/mcp_tool.h"

namespace orvanta::mcp {

struct ResourceTemplate {
  std::string_view uri_template;
  std::string_view name;
  std::string_view description;
  std::string_view mime_type;
};

struct ResourceContents {
  std::string uri;
  std::string text;
  std::string_view mime_type;
};

struct ResourceError {
  enum class Kind : std::uint8_t {
    NotFound = 0,         // the URI is the resource's, but names nothing that exists
    InvalidParams = 1,    // the URI cannot be read as the resource's
    Internal = 2,         // a failure whose text may be shown
    InternalFailure = 3,  // a failure whose text is logged, never shown
  };
  Kind kind;
  std::string message;
};

using ResourceRead = Result<std::vector<ResourceContents>, ResourceError>;

class McpResource {
 public:
  virtual ~McpResource() = default;
  virtual ResourceTemplate resource_template() const = 0;
  // None when the URI is not this resource's; otherwise its contents or error.
  virtual std::optional<ResourceRead> read(const ToolContext& context,
                                           std::string_view uri) const = 0;
};

using ResourceList = std::vector<std::shared_ptr<const McpResource>>;

// The process-wide registry, in its fixed order.
const ResourceList& resource_registry();

std::vector<ResourceTemplate> collect_resource_templates(const ResourceList& resources);

// The array of {"description", "mimeType", "name", "uriTemplate"} objects.
sql::JsonValue handle_resource_templates_list(const std::vector<ResourceTemplate>& templates);

// Offers the URI to each resource in order; the first that claims it decides.
// Unclaimed: InvalidParams "no resource handles uri: {uri}".
ResourceRead handle_resources_read(const ResourceList& resources, const ToolContext& context,
                                   std::string_view uri);

// The contents as the array of {"mimeType", "text", "uri"} objects.
sql::JsonValue resource_contents_json(std::vector<ResourceContents> contents);

// The error response of a failed read; the data {"uri"} of NotFound and
// InvalidParams only on a modern request. InternalFailure is logged and
// answered without its text.
sql::JsonValue resource_error_response(sql::JsonValue response_id, std::string_view uri,
                                       bool modern, ResourceError error);

}  // namespace orvanta::mcp
