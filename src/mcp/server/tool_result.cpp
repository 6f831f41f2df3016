/*
 * Builds the result of a tool call and converts it to JSON. A value or an error message first
 * becomes a ToolResult, to which a caller may add content items; tool_result_content then consumes
 * it, choosing each item's form from what its variant holds.
 */
#include "mcp/server/tool_result.h"

#include <utility>

#include "mcp/protocol/bounded_json_writer.h"
#include "mcp/server/json_members.h"

namespace orvanta::mcp {

namespace {

using sql::JsonObject;
using sql::JsonValue;

// Content items are built with their members in key order in one
// allocation: a page of atoms answers with one link per atom.
JsonValue text_item(std::string text) {
  JsonObject::Members members;
  members.reserve(2);
  members.push_back({"text", JsonValue::string(std::move(text))});
  members.push_back({"type", json_string("text")});
  return JsonValue::object(JsonObject::from_unsorted(std::move(members)));
}

JsonValue link_item(ResourceLink link) {
  JsonObject::Members members;
  members.reserve(5);
  // Optional members are skipped without disturbing the key order, which is description, mimeType,
  // name, type, uri.
  if (link.description)
    members.push_back({"description", JsonValue::string(std::move(*link.description))});
  if (link.mime_type) members.push_back({"mimeType", json_string(*link.mime_type)});
  members.push_back({"name", JsonValue::string(std::move(link.name))});
  members.push_back({"type", json_string("resource_link")});
  members.push_back({"uri", JsonValue::string(std::move(link.uri))});
  return JsonValue::object(JsonObject::from_unsorted(std::move(members)));
}

}  // namespace

ToolResult tool_result_from_value(sql::JsonValue value) {
  ToolResult result;
  // The text is written before the next line moves the value away. For {"n":1} the text item holds
  // those characters as a string, while the structured content holds the object itself.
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
  // The test is for presence, so a success writes isError false, while a result whose flag was not
  // set has no such member.
  if (result.is_error) json_map_insert_bool(out, "isError", *result.is_error);
  return JsonValue::object(std::move(out));
}

}  // namespace orvanta::mcp
