#include "mcp/server/tool_result.h"

#include <utility>

#include "mcp/protocol/bounded_json_writer.h"
#include "mcp/server/json_members.h"

namespace orvanta::mcp {

namespace {

using sql::JsonObject;
using sql::JsonValue;

JsonValue text_item(std::string text) {
  JsonObject item;
  content_type_tag(item, "text");
  item.insert_or_assign("text", JsonValue::string(std::move(text)));
  return JsonValue::object(std::move(item));
}

JsonValue link_item(ResourceLink link) {
  JsonObject item;
  content_type_tag(item, "resource_link");
  item.insert_or_assign("uri", JsonValue::string(std::move(link.uri)));
  item.insert_or_assign("name", JsonValue::string(std::move(link.name)));
  if (link.description)
    item.insert_or_assign("description", JsonValue::string(std::move(*link.description)));
  if (link.mime_type) item.insert_or_assign("mimeType", json_string(*link.mime_type));
  return JsonValue::object(std::move(item));
}

}  // namespace

ToolResult tool_result_from_value(sql::JsonValue value) {
  ToolResult result;
  result.content.push_back({write_json_compact(value)});
  result.structured_content = std::move(value);
  result.is_error = false;
  return result;
}

ToolResult tool_error_result(std::string message) {
  ToolResult result;
  result.content.push_back({std::move(message)});
  result.is_error = true;
  return result;
}

sql::JsonValue tool_result_content(ToolResult result) {
  JsonValue::Array content;
  content.reserve(result.content.size());
  for (ToolContent& c : result.content) {
    if (auto* text = std::get_if<std::string>(&c.item)) {
      content.push_back(text_item(std::move(*text)));
    } else {
      content.push_back(link_item(std::move(std::get<ResourceLink>(c.item))));
    }
  }
  JsonObject out;
  out.insert_or_assign("content", JsonValue::array(std::move(content)));
  if (result.structured_content)
    out.insert_or_assign("structuredContent", std::move(*result.structured_content));
  if (result.is_error) json_map_insert_bool(out, "isError", *result.is_error);
  return JsonValue::object(std::move(out));
}

void content_type_tag(sql::JsonObject& item, std::string_view kind) {
  item.insert_or_assign("type", json_string(kind));
}

}  // namespace orvanta::mcp
